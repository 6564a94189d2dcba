// Delivery over a pooled connection to an in-process sink, and the heartbeat ring lookup.
#include <benchmark/benchmark.h>

#include <memory>

#include "agent/config/config.h"
#include "agent/sample/metric.h"
#include "agent/rpc/hashring.h"
#include "agent/rpc/pool.h"
#include "agent/rpc/transfer.h"
#include "log/logger.h"
#include "server.h"

namespace {

sink::SinkServer& sharedSink() {
  // When several benchmark threads arrive together, one runs this initializer and the others wait
  // for it, so no thread can send before the sink's address is in the configuration.
  static sink::SinkServer* s = [] {
    auto* srv = new sink::SinkServer();  // lives until exit, like the agent's pool
    // Port 0 lets the system pick a free port, so the address is read from the server only after
    // Start succeeds.
    if (!srv->Start("127.0.0.1:0")) std::abort();
    // Request and response lines would dominate the figures and flood the terminal.
    logging::SetLogLevel("ERROR");
    agent::config::UpdateConfig([srv](agent::config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Transfer.Addr = srv->address();
      c.Transfer.Timeout = 5;
    });
    return srv;
  }();
  return *s;
}

agent::sample::MetricList batch(int n) {
  agent::sample::MetricList out;
  for (int i = 0; i < n; ++i) {
    // Values and tags differ from sample to sample: number 3 has the value 2.1 and the tags
    // device=sd3 and mount=/data3.
    auto m = agent::sample::GaugeValue("sys.host.disk.io.util", i * 0.7,
                                      {"device=sd" + std::to_string(i), "mount=/data" + std::to_string(i)});
    m.set_endpoint("127.0.0.2");
    m.set_timestamp(1700000000);
    m.set_frequency(60);
    out.push_back(std::move(m));
  }
  return out;
}

void BM_Update(benchmark::State& state) {
  auto& s = sharedSink();
  const auto values = batch(static_cast<int>(state.range(0)));
  int64_t failed = 0;
  for (auto _ : state) {
    // A failed call adds 1 and the run goes on, so a rate is only meaningful when the "failed"
    // counter is 0.
    failed += !agent::rpc::Update(values, true).ok();
    if (state.thread_index() == 0 && state.iterations() % 256 == 0) s.Clear();
  }
  // The library adds up counters across threads, so with four threads this is the combined rate.
  state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  // Set by one thread only: the pool is shared by the process, and summing the same number over
  // four threads would report it four times.
  if (state.thread_index() == 0) {
    state.counters["pooled_conns"] = agent::rpc::GGrpcCache().GetConnNums()[s.address()];
  }
}
// Wall time, since a caller spends part of each call waiting for the answer, which its CPU time
// would not show.
BENCHMARK(BM_Update)->Arg(100)->Arg(500)->Threads(1)->Threads(4)->UseRealTime();

std::vector<std::string> members(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":8433");
  return out;
}

void BM_RingLookup(benchmark::State& state) {
  agent::rpc::HashRing ring;
  // The ring is filled before the loop, so only lookups are timed here.
  for (const auto& m : members(static_cast<int>(state.range(0)))) ring.Add(m);
  std::string out;
  int i = 0;
  const std::string keys[] = {"127.0.0.2", "10.20.30.40", "192.168.7.9", "172.16.0.1"};
  for (auto _ : state) {
    // The mask cycles through the four keys, 0, 1, 2, 3, 0 and so on. It works because their
    // number is a power of two; a change to the key list must keep that or use a remainder.
    benchmark::DoNotOptimize(ring.Get(keys[i++ & 3], out));
  }
}
BENCHMARK(BM_RingLookup)->Arg(3)->Arg(10)->Arg(100);

// What every heartbeat call pays: the ring is built afresh from the registered servers.
void BM_RingBuildAndLookup(benchmark::State& state) {
  // The member list is built once outside the loop, which leaves the ring's construction and one
  // lookup in the timing.
  const auto ms = members(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    const agent::rpc::HashRing ring(ms);
    benchmark::DoNotOptimize(ring.Get("127.0.0.2", out));
  }
}
BENCHMARK(BM_RingBuildAndLookup)->Arg(3)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
