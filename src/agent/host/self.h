// The agent process's own figures, from /proc/self.
#pragma once

#include <cstdint>
#include <optional>

namespace agent::host {

struct SelfStat {
  double utime = 0, stime = 0;  // CPU seconds in user and kernel mode
  double startSec = 0;          // start, seconds after boot
};
std::optional<SelfStat> ReadSelfStat();
// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> BootTime();
// Resident memory in bytes.
std::optional<int64_t> SelfRssBytes();
// Threads of the process; 0 when unreadable.
int64_t SelfThreads();
// Start time, seconds since the epoch.
std::optional<int64_t> SelfStartTime();

}  // namespace agent::host
