// /proc/diskstats with the kernel-version gate on the line length.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::host {

inline constexpr const char* kDiskStatsPath = "/proc/diskstats";

struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  int64_t TS = 0;  // milliseconds since the epoch at which the reading started
  int64_t Mono = 0;  // the same moment on the monotonic clock (ms): rates are taken over this
  bool operator==(const DiskStats&) const = default;
};

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  // Whether a line of `n` words is the format of this kernel (14 before 4.18, 18 up to 5.4, 20 from
  // 5.5).
  bool Matches(size_t n) const;
  // The same, logging a mismatch.
  bool Compare(size_t n) const;
  std::string String() const;
};

// Major and minor from a release text such as "5.4.0-150-generic".
common::Status GeneKernelVersion(const std::string& release, KernelVersion& out);
// Whether a line of `n` words is the format of the kernel `release` (an empty or unreadable release
// rejects every line).
bool CheckKernelRelease(size_t n, const std::string& release);

// Device lines of the file skipped since start because their word count is not the format of the
// kernel's version. Each device's mismatch is logged once, and again when its format changes.
extern std::atomic<int64_t> KernelFormatMismatchNum;

// Parses the file content; lines of never-read devices and lines the gate rejects are skipped. A
// number that does not parse aborts the reading. `out` is overwritten (its storage reused).
common::Status ParseDiskStats(std::string_view text, int64_t tsMillis, const std::string& release,
                              std::vector<DiskStats>& out);
// Reads the file at the current time of the process clock, in the format of the kernel `release`.
common::Status ListDiskStats(std::vector<DiskStats>& out, const std::string& release,
                             const char* path = kDiskStatsPath);

}  // namespace agent::host
