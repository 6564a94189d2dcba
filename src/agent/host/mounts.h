// Mounted file systems (/proc/mounts) and their block and inode usage (statfs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::host {

inline constexpr const char* kMountsPath = "/proc/mounts";

struct MountEntry {
  std::string Device;
  std::string Point;
  std::string ReadOnly;  // "1" or "0"
  bool operator==(const MountEntry&) const = default;
};

// Patterns (regular expressions) a mount's device, point or type is held against.
struct MountPatterns {
  std::vector<std::string> White;
  std::vector<std::string> Black;
};

// Which mounts are listed: one whose device, point or type matches a white pattern, unless one of
// the three matches a black pattern.
struct MountSelection {
  MountPatterns Device;
  MountPatterns Point;
  MountPatterns Type;
};

// Selects the mounts by the three black/white lists. A device under /dev is listed once, under its
// shortest mount point (keeping the read-only flag of the first line seen); other devices are listed
// once per mount.
std::vector<MountEntry> ParseMounts(std::string_view text, const MountSelection& sel);
// Reads the file and selects its mounts.
common::Status ListMountPoint(std::vector<MountEntry>& out, const MountSelection& sel,
                              const char* path = kMountsPath);

// The statfs fields the usage is computed from.
struct FsStat {
  uint64_t Blocks = 0;
  uint64_t Bfree = 0;
  uint64_t Bavail = 0;
  uint64_t Files = 0;
  uint64_t Ffree = 0;
  uint64_t Frsize = 0;
};

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;
  uint64_t BlocksUsed = 0;
  uint64_t BlocksFree = 0;
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& point,
                               const std::string& readOnly, const FsStat& fs);
// statfs on the mount point.
common::Status BuildDeviceUsage(const std::string& device, const std::string& point,
                                const std::string& readOnly, DeviceUsage& out);

}  // namespace agent::host
