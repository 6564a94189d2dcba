// Socket states, the busiest processes and the system's open file handles.
#pragma once

#include <string>

#include "agent/funcs/metric.h"

namespace agent::funcs {

MetricList SocketStatSummaryMetrics();
MetricList Top();
MetricList OpenFileNum();
// The same reading from other files (tests point it at fixtures).
MetricList OpenFileNum(const std::string& fileNr, const std::string& fileMax, const std::string& limitsConf);

}  // namespace agent::funcs
