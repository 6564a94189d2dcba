// Push throughput of /api/update (bodies of 500 samples, forwarded to the sink over gRPC) and the
// latency of /api/metrics, over real HTTP on loopback.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <chrono>
#include <thread>

#include "agent/config/config.h"
#include "agent/collectors/gauges.h"
#include "agent/http/decode.h"
#include "agent/http/server.h"
#include "log/logger.h"
#include "server.h"

namespace {

struct Stack {
  sink::SinkServer sink;
  httplib::Server http;
  std::thread serving;
  int port = 0;
  Stack() {
    if (!sink.Start("127.0.0.1:0")) std::abort();
    logging::SetLogLevel("ERROR");
    agent::config::UpdateConfig([this](agent::config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Transfer.Addr = sink.address();
      c.Transfer.Timeout = 5;
    });
    agent::http::router(http);
    http.set_tcp_nodelay(true);
    port = http.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A realistic exposition: CPU, disk and network series as on a small host.
    for (int i = 0; i < 8; ++i) {
      agent::collectors::SetGauge(agent::collectors::ProCpuUsage(), {{"cpu", "cpu" + std::to_string(i)}}, i);
      agent::collectors::SetGauge(agent::collectors::ProIoUtil(), {{"device", "sd" + std::to_string(i)}}, i);
      agent::collectors::SetGauge(agent::collectors::ProNetInBytes(), {{"iface", "eth" + std::to_string(i)}}, i);
    }
  }
};

Stack& stack() {
  static Stack* s = new Stack();  // lives until exit
  return *s;
}

std::string body(int n) {
  std::string b = "[";
  for (int i = 0; i < n; ++i) {
    if (i) b += ",";
    b += R"({"Metric":"app.requests.count","Endpoint":"127.0.0.2","Tags":"route=/r)" + std::to_string(i) +
         R"(","Value":)" + std::to_string(i * 1.5) + R"(,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  }
  return b + "]";
}

void BM_PushRoute500(benchmark::State& state) {
  auto& s = stack();
  static const std::string payload = body(500);
  httplib::Client c("127.0.0.1", s.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  int64_t n = 0;
  for (auto _ : state) {
    auto r = c.Post("/api/update", payload, "application/json");
    if (!r || r->status != 200) state.SkipWithError("push refused");
    // The sink keeps what it receives; dropping it now and then keeps its memory out of the figure.
    if (++n % 64 == 0 && state.thread_index() == 0) s.sink.Clear();
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PushRoute500)->Threads(1)->Threads(2)->UseRealTime()->MinTime(3.0);

// The decoding of one push body alone, the agent's main CPU cost per request.
void BM_DecodePushBody500(benchmark::State& state) {
  static const std::string payload = body(500);
  std::vector<agent::http::NumericSample> out;
  for (auto _ : state) {
    out.clear();
    auto err = agent::http::DecodeNumericSamples(payload, out);
    if (err.failed) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_DecodePushBody500);

void BM_MetricsExposition(benchmark::State& state) {
  auto& s = stack();
  httplib::Client c("127.0.0.1", s.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto r = c.Get("/api/metrics");
    if (!r || r->status != 200) state.SkipWithError("exposition failed");
  }
}
BENCHMARK(BM_MetricsExposition)->UseRealTime()->MinTime(2.0)->ComputeStatistics("p99", [](const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  return s[static_cast<size_t>(0.99 * (s.size() - 1))];
})->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
