// Memory/swap use and load averages.
#pragma once

#include "agent/funcs/metric.h"
#include "agent/toolkits/sys/meminfo.h"

namespace agent::funcs {

// Eight samples from one /proc/meminfo reading; sets (and on the first success registers) the
// memory gauges.
MetricList MemSamples(const sys::Mem& m);
MetricList LoadAvgSamples(const sys::Loadavg& l);

// Collectors of the memory and load groups.
MetricList MemMetrics();
MetricList LoadAvgMetrics();

}  // namespace agent::funcs
