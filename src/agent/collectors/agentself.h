// The agent's reports on itself and its companion update process.
#pragma once

#include <string>
#include <utility>

#include "agent/sample/metric.h"
#include "common/status.h"

namespace agent::collectors {

// Command-line mark of the update process installed beside the agent.
inline constexpr const char* kAgentUpdateMark = "agent-update/bin/agent-update";

// Process id of the update process as decimal text; "process not exist" when none runs,
// "multiple process" when more than one does.
std::pair<std::string, common::Status> getPid();
// True when an HTTP GET of `url` gets any answer within 5 seconds.
bool CheckAddr(const std::string& url);

sample::MetricList AgentMetrics();
sample::MetricList AgentAddrResolution();
sample::MetricList FilledDataMetrics();
// Retries of deliveries to the transfer and gray transfer services since start.
sample::MetricList AgentRetry();

}  // namespace agent::collectors
