// Memory/swap use and load averages.
#pragma once

#include "agent/sample/metric.h"
#include "agent/host/meminfo.h"

namespace agent::collectors {

// Eight samples from one /proc/meminfo reading; sets (and on the first success registers) the
// memory gauges.
sample::MetricList MemSamples(const host::Mem& m);
sample::MetricList LoadAvgSamples(const host::Loadavg& l);
// Memory in use as a percentage of MemTotal, to one decimal (the "used.percent" sample).
double MemUsedPercent(const host::Mem& m);

// Collectors of the memory and load groups.
sample::MetricList MemMetrics();
sample::MetricList LoadAvgMetrics();

}  // namespace agent::collectors
