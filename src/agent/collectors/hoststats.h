// Socket states, the busiest processes and the system's open file handles.
#pragma once

#include <string>

#include "agent/sample/metric.h"

namespace agent::collectors {

sample::MetricList SocketStatSummaryMetrics();
sample::MetricList Top();
sample::MetricList OpenFileNum();
// The same reading from other files (tests point it at fixtures).
sample::MetricList OpenFileNum(const std::string& fileNr, const std::string& fileMax, const std::string& limitsConf);

}  // namespace agent::collectors
