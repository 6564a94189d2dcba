// The agent's reports on itself and its companion update process.
#pragma once

#include <string>

#include "agent/sample/metric.h"
#include "common/status.h"

namespace agent::collectors {

// True when an HTTP GET of `url` gets any answer within 5 seconds.
bool CheckAddr(const std::string& url);

sample::MetricList AgentMetrics();
sample::MetricList AgentAddrResolution();
sample::MetricList FilledDataMetrics();
// Retries of deliveries to the transfer and gray transfer services since start.
sample::MetricList AgentRetry();

}  // namespace agent::collectors
