// /proc/meminfo and /proc/loadavg.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/status.h"

namespace agent::host {

inline constexpr const char* kMemInfoPath = "/proc/meminfo";
inline constexpr const char* kLoadAvgPath = "/proc/loadavg";

// Amounts in kibibytes as the kernel prints them. A key the file lacks stays 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, modulo 2^64
  uint64_t SwapFree = 0;
};

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// Only lines of exactly three words whose key is one of the seven wanted ones are used.
Mem ParseMemInfo(std::string_view text);
common::Status MemInfo(Mem& out, const char* path = kMemInfoPath);

common::Status ParseLoadAvg(std::string_view text, Loadavg& out);
common::Status LoadAvg(Loadavg& out, const char* path = kLoadAvgPath);

}  // namespace agent::host
