// Memory/swap use and load averages.
#pragma once

#include "agent/sample/metric.h"
#include "agent/toolkits/sys/meminfo.h"

namespace agent::funcs {

// Eight samples from one /proc/meminfo reading; sets (and on the first success registers) the
// memory gauges.
sample::MetricList MemSamples(const sys::Mem& m);
sample::MetricList LoadAvgSamples(const sys::Loadavg& l);

// Collectors of the memory and load groups.
sample::MetricList MemMetrics();
sample::MetricList LoadAvgMetrics();

}  // namespace agent::funcs
