// The log cleaner: removes the logger's old files by age and by count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/scheduler.h"

namespace logging {

// What the cleaner keeps, as the log settings give it.
struct CleanPolicy {
  std::string dir;              // empty: the working directory
  std::string prefix;           // empty: nothing is cleaned
  std::string suffix;           // empty: ".log"
  int64_t fileSizeMiB = 0;      // below 1: 50
  int64_t totalSizeMiB = 0;     // the newest totalSizeMiB / fileSizeMiB indexes are kept
  int64_t retentionSeconds = 0; // below an hour: an hour
};

inline constexpr int64_t kMinRetentionSeconds = 3600;

// The index of a log file name as the logger makes it: prefix, eight-digit date, index, suffix
// (prefix and suffix read as regular expressions). nullopt when the name is not of that form.
std::optional<int64_t> ParseLogIdx(const std::string& name, const std::string& prefix, const std::string& suffix);

// One pass at `nowSeconds`: files with the prefix older than the retention go, then the logger's
// files whose index lies further than the kept count from the newest index.
void CleanLogs(const CleanPolicy& policy, int64_t nowSeconds);

// Adds the cleaner's job to `sched`: one pass at once, then every 600 seconds, each with the policy
// read afresh (so a reload changes it).
common::Job StartCleanLog(common::Scheduler& sched, std::function<CleanPolicy()> policy, common::Clock* clock = nullptr);

}  // namespace logging
