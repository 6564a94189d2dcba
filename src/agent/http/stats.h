// The agent's statistics page.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace agent::http {

// Requests to the upload route that were refused or whose forwarding failed.
extern std::atomic<int64_t> ThirdPartFailedNum;
// Upload requests whose forwarding to the gray transfer service failed.
extern std::atomic<int64_t> ThirdPartGrayFailedNum;

// Assembles the statistics object and returns its JSON text.
std::string setStatsuntime();

// Process figures of the agent itself, read from /proc/self.
std::optional<int64_t> GetMemUsage();   // resident memory in whole MiB
std::optional<double> GetCPUPercent();  // average CPU percent since start
std::optional<int64_t> GetCreateTime(); // start time, seconds since the epoch
int64_t ThreadCount();

}  // namespace agent::http
