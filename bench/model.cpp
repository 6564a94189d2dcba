// Cost of building one sample, of its spool line both ways, and of one log call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/sample/metric.h"
#include "agent/sample/metric_json.h"
#include "common/json_write.h"
#include "log/logger.h"

static void BM_GaugeValue(benchmark::State& state) {
  double v = 12.345;
  for (auto _ : state) {
    auto m = agent::sample::GaugeValue("sys.host.cpu.usage", v, {"cpu=cpu0"});
    benchmark::DoNotOptimize(m);
    v += 0.001;
  }
}
BENCHMARK(BM_GaugeValue);

static agent::sample::MetricValue sampleValue() {
  auto m = agent::sample::GaugeValue("sys.host.disk.df.used.percent", 42.7, {"device=sda1", "mount=/data"});
  m.set_endpoint("10.0.0.1");
  m.set_timestamp(1700000000);
  m.set_frequency(60);
  return m;
}

static void BM_EncodeMetricLine(benchmark::State& state) {
  auto m = sampleValue();
  std::string out;
  for (auto _ : state) {
    out.clear();
    agent::sample::AppendMetricLine(out, m);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeMetricLine);

static void BM_DecodeMetricLine(benchmark::State& state) {
  std::string line = agent::sample::EncodeMetricLine(sampleValue());
  agent::sample::MetricValue m;
  for (auto _ : state) {
    auto st = agent::sample::DecodeMetricLine(line, &m);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DecodeMetricLine);

static void BM_JSONFloat(benchmark::State& state) {
  std::string out;
  double v = 0.30000000000000004;
  for (auto _ : state) {
    out.clear();
    common::AppendJSONFloat(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JSONFloat);

namespace {
std::string gLogDir;
void setupLogger(const benchmark::State&) {
  char tmpl[] = "/tmp/benchlog.XXXXXX";
  gLogDir = mkdtemp(tmpl);
  logging::ReplaceLogger(gLogDir, "bench_", ".log", 50, "INFO");
}
void teardownLogger(const benchmark::State&) {
  logging::Stop();
  std::error_code ec;
  std::filesystem::remove_all(gLogDir, ec);
}
}  // namespace

// One formatted call that is written: formatting on the caller, the line through the queue to the
// writer task (the figure includes waiting when the writer falls behind).
static void BM_LogCall(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) logging::INFOF("[bench][LogCall] sample %d of %s", i++, "sys.host.cpu.usage");
  logging::Flush();
}
BENCHMARK(BM_LogCall)->Setup(setupLogger)->Teardown(teardownLogger);
BENCHMARK(BM_LogCall)->Threads(4)->Setup(setupLogger)->Teardown(teardownLogger);

// A call below the level: only the gate.
static void BM_LogCallFiltered(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) logging::DEBUGF("[bench][LogCall] sample %d", i++);
}
BENCHMARK(BM_LogCallFiltered)->Setup(setupLogger)->Teardown(teardownLogger);

BENCHMARK_MAIN();
