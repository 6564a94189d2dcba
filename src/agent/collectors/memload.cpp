/*
 * Turns one memory reading and one load-average reading into sample lists and mirrors the values,
 * swap excepted, in gauges. MemMetrics and LoadAvgMetrics take the reading and pass it to
 * MemSamples and LoadAvgSamples, which work on the record they are given. A failed reading is
 * logged and yields an empty list, and the gauges keep their former values.
 */
#include "agent/collectors/memload.h"

#include "agent/catalog/metric.h"
#include "agent/collectors/gauges.h"
#include "log/logger.h"

namespace agent::collectors {

namespace {
double percentOf(uint64_t part, uint64_t whole) {
  // A total of 0 gives 0, where the floating-point division would give NaN or infinity.
  if (whole == 0) return 0;
  // The casts keep the fraction that integer division would drop: 1 of 3 is 33.33..., stored as
  // 33.3.
  return sample::RoundOneDecimal(100 * static_cast<double>(part) / static_cast<double>(whole));
}
}  // namespace

namespace {
// Kernels without MemAvailable (or printing 0) get the classic estimate.
uint64_t freeKiB(const host::Mem& m) { return m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached; }
}  // namespace

double MemUsedPercent(const host::Mem& m) { return percentOf(m.MemTotal - freeKiB(m), m.MemTotal); }

sample::MetricList MemSamples(const host::Mem& m) {
  // Used is derived from this same figure, so free and used add up to MemTotal. With MemTotal
  // 1000, MemAvailable 0, MemFree 100, Buffers 50 and Cached 250, free is 400 and used 600, which
  // gives 40 and 60 percent.
  const uint64_t free = freeKiB(m);
  const uint64_t used = m.MemTotal - free;
  const double freePct = percentOf(free, m.MemTotal);
  const double usedPct = MemUsedPercent(m);
  double swapFreePct = 0, swapUsedPct = 0;
  // A host without swap keeps both percentages at 0 instead of dividing by zero.
  if (m.SwapTotal != 0) {
    swapFreePct = sample::RoundOneDecimal(static_cast<double>(m.SwapFree) * 100 / static_cast<double>(m.SwapTotal));
    swapUsedPct = sample::RoundOneDecimal(static_cast<double>(m.SwapUsed) * 100 / static_cast<double>(m.SwapTotal));
  }
  // The first access registers the four families, so they appear after the first successful pass.
  SetGauge(ProMemUsed(), {}, static_cast<double>(used));
  SetGauge(ProMemFree(), {}, static_cast<double>(free));
  SetGauge(ProMemUsedPercent(), {}, usedPct);
  SetGauge(ProMemFreePercent(), {}, freePct);
  return {
      sample::GaugeValue("sys.host.memory.used", static_cast<double>(used)),
      sample::GaugeValue("sys.host.memory.free", static_cast<double>(free)),
      sample::GaugeValue("sys.host.memory.swap.used", static_cast<double>(m.SwapUsed)),
      sample::GaugeValue("sys.host.memory.swap.free", static_cast<double>(m.SwapFree)),
      sample::GaugeValue("sys.host.memory.free.percent", freePct),
      sample::GaugeValue("sys.host.memory.used.percent", usedPct),
      sample::GaugeValue("sys.host.memory.swap.free.percent", swapFreePct),
      sample::GaugeValue("sys.host.memory.swap.used.percent", swapUsedPct),
  };
}

sample::MetricList MemMetrics() {
  host::Mem m;
  auto st = host::MemInfo(m);
  if (!st.ok()) {
    logging::ERROR("[funcs][MemMetrics] get memory info failed:", st.message());
    return {};
  }
  return MemSamples(m);
}

sample::MetricList LoadAvgSamples(const host::Loadavg& l) {
  SetGauge(ProLoadAvg1Min(), {}, l.Avg1min);
  SetGauge(ProLoadAvg5Min(), {}, l.Avg5min);
  SetGauge(ProLoadAvg15Min(), {}, l.Avg15min);
  return {
      sample::GaugeValue(catalog::LoadAvg1Min.Name, l.Avg1min),
      sample::GaugeValue(catalog::LoadAvg5Min.Name, l.Avg5min),
      sample::GaugeValue(catalog::LoadAvg15Min.Name, l.Avg15min),
  };
}

sample::MetricList LoadAvgMetrics() {
  host::Loadavg l;
  auto st = host::LoadAvg(l);
  if (!st.ok()) {
    logging::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", st.message());
    return {};
  }
  return LoadAvgSamples(l);
}

}  // namespace agent::collectors
