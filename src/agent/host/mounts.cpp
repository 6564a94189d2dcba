/*
 * Turns the kernel's mount table into a filtered list of mounts and computes block and inode usage
 * for a single mount. ListMountPoint reads the table into a per-thread buffer and hands it to
 * ParseMounts, which applies the white and black lists. The strings of an entry fit the arguments
 * of BuildDeviceUsage, which queries statfs and leaves the arithmetic to ComputeDeviceUsage. When
 * a read or a statfs call fails, the error comes back as a status and the output argument stays as
 * it was.
 */
#include "agent/host/mounts.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "agent/host/regexp.h"
#include "agent/host/text.h"
#include "common/file.h"
#include "common/numbers.h"

namespace agent::host {

namespace {
thread_local std::string tBuf;
}

std::vector<MountEntry> ParseMounts(std::string_view text, const MountSelection& sel) {
  std::vector<MountEntry> out;
  std::vector<std::string_view> w;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, w);
    if (w.size() < 4) return;
    std::string_view dev = w[0], point = w[1], type = w[2], opts = w[3];
    // CheckRegexpList returns its last argument when a pattern matches and the opposite otherwise,
    // also for an empty list. One match in the three white lists is therefore enough, and three
    // empty white lists select nothing.
    bool white = CheckRegexpList(dev, sel.Device.White, true) ||
                 CheckRegexpList(point, sel.Point.White, true) ||
                 CheckRegexpList(type, sel.Type.White, true);
    if (!white) return;
    bool black = !CheckRegexpList(dev, sel.Device.Black, false) ||
                 !CheckRegexpList(point, sel.Point.Black, false) ||
                 !CheckRegexpList(type, sel.Type.Black, false);
    if (black) return;
    const char* ro = opts.substr(0, 3) == "ro," ? "1" : "0";
    if (dev.substr(0, 4) == "/dev") {
      for (auto& e : out) {
        if (e.Device == dev) {
          // With /dev/sda1 first on /data/x and then on /data, the entry keeps its place in the
          // list and its Point becomes /data. On equal length the earlier point stays.
          if (point.size() < e.Point.size()) e.Point = std::string(point);
          return;
        }
      }
    }
    out.push_back(MountEntry{std::string(dev), std::string(point), ro});
  });
  return out;
}

common::Status ListMountPoint(std::vector<MountEntry>& out, const MountSelection& sel, const char* path) {
  auto st = ReadProcFile(path, tBuf);
  if (!st.ok()) return st;
  out = ParseMounts(tBuf, sel);
  return {};
}

DeviceUsage ComputeDeviceUsage(const std::string& device, const std::string& point,
                               const std::string& readOnly, const FsStat& fs) {
  DeviceUsage u;
  u.MountDevice = device;
  u.MountPoint = point;
  // Example: 100 blocks with 30 free and 20 available give 70 used, and 70 / (70 + 20) is 77.8
  // percent, not 70. The subtraction is unsigned, so Bfree must not exceed Blocks.
  uint64_t used = fs.Blocks - fs.Bfree;
  u.BlocksAll = fs.Blocks * fs.Frsize;
  u.BlocksUsed = used * fs.Frsize;
  u.BlocksFree = fs.Bavail * fs.Frsize;
  // Blocks reserved for the superuser count neither as used nor as available. With nothing used
  // and nothing available the file system is full for its users: 100, never 0/0.
  double denom = static_cast<double>(used) + static_cast<double>(fs.Bavail);
  if (fs.Blocks == 0 || denom == 0)
    u.BlocksUsedPercent = 100;
  else
    u.BlocksUsedPercent = 100 * static_cast<double>(used) / denom;
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = fs.Files;
  u.InodesFree = fs.Ffree;
  u.InodesUsed = fs.Files - fs.Ffree;
  // A file system that reports no inodes counts as 100 percent used, which also avoids dividing by
  // zero.
  u.InodesUsedPercent = fs.Files == 0 ? 100 : 100 * static_cast<double>(u.InodesUsed) / static_cast<double>(fs.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  double ro;
  if (common::ParseDecimal(readOnly, ro) == common::NumErr::None) u.ReadOnly = ro;
  return u;
}

common::Status BuildDeviceUsage(const std::string& device, const std::string& point,
                                const std::string& readOnly, DeviceUsage& out) {
  struct statfs s;
  if (::statfs(point.c_str(), &s) != 0)
    return common::Status::Error("statfs " + point + ": " + common::ErrnoText(errno));
  FsStat fs{static_cast<uint64_t>(s.f_blocks), static_cast<uint64_t>(s.f_bfree),
            static_cast<uint64_t>(s.f_bavail), static_cast<uint64_t>(s.f_files),
            static_cast<uint64_t>(s.f_ffree), static_cast<uint64_t>(s.f_frsize)};
  out = ComputeDeviceUsage(device, point, readOnly, fs);
  return {};
}

}  // namespace agent::host
