// The status page's hour of history: its size in memory (the "bytes" figure; at most 64 KiB), the
// cost of recording one point, and of drawing the page from a full hour.
#include <benchmark/benchmark.h>

#include <cmath>

#include "agent/status/history.h"
#include "agent/status/page.h"
#include "agent/status/status.h"

using agent::status::History;

namespace {

History::Point pointAt(int i) {
  History::Point p;
  for (int s = 0; s < agent::status::kSeriesCount; ++s) p[s] = static_cast<float>(50 + 40 * std::sin(i * 0.05 + s));
  return p;
}

void fill(History& h, int64_t t0) {
  for (int i = 0; i < History::kPoints; ++i) h.Record(t0 + i * History::kStepSeconds, pointAt(i));
}

}  // namespace

// The whole history object, as the agent holds it (no allocation besides the object itself).
static void BM_HistoryRecord(benchmark::State& state) {
  History h;
  int64_t t = 1700000000;
  int i = 0;
  for (auto _ : state) {
    h.Record(t, pointAt(i++));
    t += History::kStepSeconds;
  }
  state.counters["bytes"] = static_cast<double>(sizeof(History));
  state.counters["points_per_series"] = History::kPoints;
  state.counters["series"] = agent::status::kSeriesCount;
}
BENCHMARK(BM_HistoryRecord);

static void BM_RenderPage(benchmark::State& state) {
  History h;
  fill(h, 1700000000);
  agent::status::Json s;
  s["state"] = "ok";
  s["problems"] = agent::status::Json::array();
  s["now"] = 1700003600;
  size_t size = 0;
  for (auto _ : state) {
    auto page = agent::status::RenderPage(s, h);
    size = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_RenderPage);
BENCHMARK_MAIN();
