// /proc/net/dev interface counters and the link speed from /sys/class/net/<iface>/speed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::host {

inline constexpr const char* kNetDevPath = "/proc/net/dev";
inline constexpr const char* kNetSpeedDir = "/sys/class/net";

// Counters as the kernel prints them: unsigned 64-bit.
struct NetIf {
  std::string Iface;
  uint64_t InBytes = 0;
  uint64_t InPackages = 0;
  uint64_t InErrors = 0;
  uint64_t InDropped = 0;
  uint64_t InFifoErrs = 0;
  uint64_t InFrameErrs = 0;
  uint64_t InCompressed = 0;
  uint64_t InMulticast = 0;
  uint64_t OutBytes = 0;
  uint64_t OutPackages = 0;
  uint64_t OutErrors = 0;
  uint64_t OutDropped = 0;
  uint64_t OutFifoErrs = 0;
  uint64_t OutCollisions = 0;
  uint64_t OutCarrierErrs = 0;
  uint64_t OutCompressed = 0;
  uint64_t TotalBytes = 0;
  uint64_t TotalPackages = 0;
  uint64_t TotalErrors = 0;
  uint64_t TotalDropped = 0;
  // Cumulative volume as a percentage of one second of link capacity (0 without a usable speed).
  double InPercent = 0;
  double OutPercent = 0;
  int64_t Speed = 0;  // link speed in Mbit/s read with the counters; 0 when unknown
  int64_t TS = 0;  // milliseconds since the epoch, taken right after the speed was read
  int64_t Mono = 0;  // the same moment on the monotonic clock (ms): rates are taken over this
};

// Link speed in Mbit/s from <speedDir>/<iface>/speed; 0 when missing, unparsable, or negative
// (drivers print -1 when they cannot tell).
int64_t ReadIfaceSpeed(std::string_view iface, const std::string& speedDir = kNetSpeedDir);

// Sets Speed, and InPercent/OutPercent from the cumulative byte counters and the speed (Mbit/s).
void SetIfacePercent(NetIf& n, int64_t speedMbit);

// Reads the interfaces whose names begin with one of `prefixes` (all when empty) that have exactly
// sixteen counters and carried at least one packet.
common::Status NetIfs(const std::vector<std::string>& prefixes, std::vector<NetIf>& out,
                      const char* path = kNetDevPath, const std::string& speedDir = kNetSpeedDir);

}  // namespace agent::host
