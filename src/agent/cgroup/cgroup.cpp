/*
 * Puts the agent process into a control group that limits its CPU share and, on the unified
 * hierarchy, its memory, and keeps the kernel release text. StartCGroup first tries
 * findCGroupsMountPoint, which stores the version 1 paths that AddTaskArm and
 * DeleteCGroupsMountPoint use. If that fails, ReadUnifiedLimits examines the version 2 hierarchy,
 * and the limits found there are either reported or set by ApplyUnifiedLimits. The stored paths
 * are empty until findCGroupsMountPoint succeeds, so it has to run before they are used. Helpers
 * return a Status, and the entry points log it instead of passing it on.
 */
#include "agent/cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>
#include <string_view>

#include "common/clock.h"
#include "common/file.h"
#include "log/logger.h"

namespace agent::cgroup {

namespace {

// Guards the three strings below. The getters return copies, so a caller never holds a reference
// into a string that another thread is replacing.
std::mutex gMu;
std::string gRelease;
std::string gDir;
std::string gShare;

// Creates or truncates `path` and writes `text` (no line end).
common::Status writeFile(const std::string& path, const std::string& text, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return common::Status::Error("open " + path + ": " + common::ErrnoText(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n < 0) return common::Status::Error("write " + path + ": " + common::ErrnoText(e));
  if (static_cast<size_t>(n) != text.size()) return common::Status::Error("write " + path + ": short write");
  return {};
}

// Writes `text` to an interface file of the unified hierarchy, which the kernel made: never created.
common::Status writeInterface(const std::string& path, const std::string& text) {
  // Without O_CREAT, a missing interface file makes the open fail, which shows that the kernel
  // does not offer that setting here.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return common::Status::Error("open " + path + ": " + common::ErrnoText(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  // The text is part of the message because the kernel may refuse a write for its value and not
  // for the file.
  if (n < 0) return common::Status::Error("write " + path + " \"" + text + "\": " + common::ErrnoText(e));
  return {};
}

// The words of a space-separated list file (cgroup.controllers, cgroup.subtree_control).
std::vector<std::string> words(const std::string& path) {
  std::vector<std::string> out;
  // An unreadable file gives an empty list, which callers treat like a file that names no
  // controller.
  std::istringstream in(common::ReadFile(path).value_or(""));
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Compares whole words, so "cpuset" does not count as "cpu".
bool has(const std::vector<std::string>& list, const std::string& w) {
  for (const auto& x : list)
    if (x == w) return true;
  return false;
}

}  // namespace

std::string ReleaseVersion() {
  std::lock_guard lk(gMu);
  return gRelease;
}

void SetReleaseVersion(std::string release) {
  std::lock_guard lk(gMu);
  gRelease = std::move(release);
}

std::string CGroupDirArmCpu() {
  std::lock_guard lk(gMu);
  return gDir;
}

std::string CGroupDirArmCpuShare() {
  std::lock_guard lk(gMu);
  return gShare;
}

std::string CharFieldToString(const char* arr, size_t n) {
  size_t len = 0;
  while (len < n && arr[len] != 0) ++len;
  return std::string(arr, len);
}

void SetCGroupSwitch() {
  struct utsname u;
  // When uname fails, the release recorded earlier, or the empty text, stays in place.
  if (::uname(&u) != 0) {
    logging::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", common::ErrnoText(errno));
    return;
  }
  SetReleaseVersion(CharFieldToString(u.release));
}

common::Status findCGroupsMountPoint(const std::string& mounts) {
  std::string err;
  auto text = common::ReadFile(mounts, &err);
  if (!text) {
    logging::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", err);
    return common::Status::Error(err);
  }
  for (const auto& line : common::SplitLines(*text)) {
    // Fields are separated by single blanks in the mount table.
    std::string_view rest = line;
    std::string_view fields[3];
    size_t k = 0;
    while (k < 3) {
      size_t sp = rest.find(' ');
      // On the last field sp is npos, and substr then takes the rest of the line. A line with
      // fewer than three fields leaves k below 3 and is skipped.
      fields[k++] = rest.substr(0, sp);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // Field 2 is the file system type. The exact comparison leaves "cgroup2" mounts out, so a host
    // with only the unified hierarchy ends in the error below.
    if (k < 3 || fields[2] != "cgroup") continue;
    std::string_view point = fields[1];
    size_t slash = point.rfind('/');
    // Drops the last path element: a mount at "/sys/fs/cgroup/cpuset" gives the root
    // "/sys/fs/cgroup" and the group "/sys/fs/cgroup/cpu/telvar3_agent". So any version 1 mount
    // will do, not just the cpu one.
    std::string root(point.substr(0, slash == std::string_view::npos ? 0 : slash));
    std::lock_guard lk(gMu);
    gDir = root + kGroupSubdir;
    gShare = gDir + "/cpu.shares";
    return {};
  }
  return common::Status::Error("cgroup arm is not mount");
}

UnifiedLimits ReadUnifiedLimits(const std::string& mounts, const std::string& selfCgroup) {
  UnifiedLimits out;
  auto table = common::ReadFile(mounts);
  if (!table) return out;
  std::string root;
  for (const auto& line : common::SplitLines(*table)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; f.size() < 3 && in >> w;) f.push_back(w);
    if (f.size() < 3) continue;
    if (f[2] == "cgroup") return out;  // a version 1 hierarchy exists: the cpu share path applies
    // The first version 2 mount is kept, but the loop goes on, since a version 1 mount on a later
    // line still rules out the unified path.
    if (f[2] == "cgroup2" && root.empty()) root = f[1];
  }
  if (root.empty()) return out;
  out.unified = true;
  out.root = root;
  // The unified hierarchy's line in /proc/self/cgroup is "0::/path".
  auto self = common::ReadFile(selfCgroup);
  // From here on unified is already true, so a caller can get a valid root together with an empty
  // group.
  if (!self) return out;
  for (const auto& line : common::SplitLines(*self)) {
    if (line.rfind("0::", 0) == 0) {
      out.group = line.substr(3);
      break;
    }
  }
  if (out.group.empty()) return out;
  std::string_view last = out.group;
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole text is kept.
  last.remove_prefix(last.rfind('/') + 1);
  // More than 8 characters are required, so a bare ".service" without a name does not count.
  out.service = last.size() > 8 && last.substr(last.size() - 8) == ".service";
  // For the root group "/" nothing is appended, which avoids a doubled slash in the paths below.
  std::string dir = root + (out.group == "/" ? "" : out.group);
  out.cpuWeight = common::ToTrimString(dir + "/cpu.weight").value_or("");
  out.cpuMax = common::ToTrimString(dir + "/cpu.max").value_or("");
  out.memoryMax = common::ToTrimString(dir + "/memory.max").value_or("");
  return out;
}

common::Status ApplyUnifiedLimits(const std::string& root, const Limits& limits, const std::string& pid) {
  const std::string tag = "[cgroup][StartCGroup] ";
  const auto available = words(root + "/cgroup.controllers");
  const bool cpu = has(available, "cpu");
  const bool memory = limits.memoryMiB > 0 && has(available, "memory");
  if (!cpu) logging::WARN(tag + "the unified cgroup hierarchy has no cpu controller: no cpu limit applies");
  if (limits.memoryMiB > 0 && !memory)
    logging::WARN(tag + "the unified cgroup hierarchy has no memory controller: no memory limit applies");
  // With no usable controller this returns success after the warnings: no group is made and the
  // process stays where it is.
  if (!cpu && !memory) return {};

  // Controllers reach a child group only when its parent's subtree_control names them.
  const auto enabled = words(root + "/cgroup.subtree_control");
  std::string enable;
  if (cpu && !has(enabled, "cpu")) enable += "+cpu";
  // The blank goes in only when "+cpu" is already there, so the text is "+cpu", "+memory" or "+cpu
  // +memory".
  if (memory && !has(enabled, "memory")) enable += std::string(enable.empty() ? "" : " ") + "+memory";
  if (!enable.empty()) {
    if (auto st = writeInterface(root + "/cgroup.subtree_control", enable); !st.ok()) return st;
  }
  const std::string dir = root + "/" + kUnifiedGroup;
  if (auto err = common::EnsureDir(dir, 0755); !err.empty()) return common::Status::Error(err);

  // "max" only fills the log line; when limits.cpu is 0, cpu.max is not written.
  std::string cpuMax = "max";
  if (cpu) {
    if (auto st = writeInterface(dir + "/cpu.weight", kCpuWeight); !st.ok()) return st;
    if (limits.cpu > 0) {
      // The kernel refuses a quota below 1 ms per period.
      const auto quota = std::max<int64_t>(1000, static_cast<int64_t>(limits.cpu * kCpuPeriod + 0.5));
      // With limits.cpu at 0.5 the quota is 50000 and the text "50000 100000". At 0.005 it would
      // be 500, which is raised to 1000. The added 0.5 rounds to the nearest microsecond.
      cpuMax = std::to_string(quota) + " " + std::to_string(kCpuPeriod);
      if (auto st = writeInterface(dir + "/cpu.max", cpuMax); !st.ok()) return st;
    }
  }
  std::string memoryMax = "max";
  if (memory) {
    // The kernel takes bytes: 512 MiB becomes 536870912.
    memoryMax = std::to_string(limits.memoryMiB * 1024 * 1024);
    if (auto st = writeInterface(dir + "/memory.max", memoryMax); !st.ok()) return st;
  }
  // The process joins last, so it enters a group whose limits are already set, and an earlier
  // failure leaves it in its present group.
  if (auto st = writeInterface(dir + "/cgroup.procs", pid); !st.ok()) return st;
  logging::INFOF("[cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /%s, "
                 "cpu.weight %s, cpu.max %s, memory.max %s\n",
                 kUnifiedGroup, cpu ? kCpuWeight : "unset", cpuMax, memoryMax);
  return {};
}

namespace {

// On the unified hierarchy: a service's group carries the unit's limits, which are reported; an agent
// started otherwise applies its own. Returns false when there is no unified hierarchy either.
bool unifiedLimits(const Limits& limits, const std::string& mounts, const std::string& selfCgroup) {
  auto l = ReadUnifiedLimits(mounts, selfCgroup);
  if (!l.unified) return false;
  if (!l.service) {
    if (auto st = ApplyUnifiedLimits(l.root, limits, std::to_string(::getpid())); !st.ok()) {
      logging::ERROR("[cgroup][StartCGroup] failed to apply the unified cgroup limits,", st.message());
      logging::WARNF("[cgroup][StartCGroup] unified cgroup hierarchy and not started as a service (group %s): "
                     "no cpu or memory limit applies\n",
                     l.group.empty() ? "unknown" : l.group);
    }
    // True even when applying failed, because the failure is logged above and StartCGroup should
    // not report a missing hierarchy as well.
    return true;
  }
  auto shown = [](const std::string& v) { return v.empty() ? std::string("unset") : v; };
  logging::INFOF("[cgroup][StartCGroup] unified cgroup hierarchy: the limits of %s apply, cpu.weight %s, "
                 "cpu.max %s, memory.max %s\n",
                 l.group, shown(l.cpuWeight), shown(l.cpuMax), shown(l.memoryMax));
  return true;
}

}  // namespace

void StartCGroup(const Limits& limits, const std::string& mounts, const std::string& selfCgroup) {
  common::SleepSeconds(2);
  auto st = findCGroupsMountPoint(mounts);
  if (!st.ok()) {
    // No version 1 hierarchy is a fault only where there is no unified one either.
    if (!unifiedLimits(limits, mounts, selfCgroup))
      logging::ERROR("[cgroup][StartCGroup] start cgroup failed,", st.message());
    return;
  }
  std::string share = CGroupDirArmCpuShare();
  std::printf("%s\n", share.c_str());
  std::fflush(stdout);
  // The share is written before the process joins; if that fails, AddTaskArm is not reached and
  // the process keeps its present group.
  st = writeFile(share, kCpuShares, 0755);
  if (!st.ok()) {
    logging::ERROR("[cgroup][StartCGroup] failed to set cgroups cpu.shares,", st.message());
    return;
  }
  AddTaskArm(std::to_string(::getpid()));
}

void AddTaskArm(const std::string& pid) {
  std::printf("add %s\n", pid.c_str());
  std::fflush(stdout);
  // Uses the directory stored by findCGroupsMountPoint; before that has succeeded, the path would
  // be just "/cgroup.procs".
  auto st = writeFile(CGroupDirArmCpu() + "/cgroup.procs", pid, 0644);
  if (!st.ok()) logging::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st.message());
}

void DeleteCGroupsMountPoint(const std::string& mounts) {
  common::SleepSeconds(2);
  auto st = findCGroupsMountPoint(mounts);
  if (!st.ok()) {
    logging::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", st.message());
    return;
  }
  // The kernel removes a group directory only when it has no processes and no child groups;
  // otherwise removeFile logs the error and the group stays.
  removeFile(CGroupDirArmCpu());
}

void removeFile(const std::string& path) {
  if (!common::IsExist(path)) return;
  // With an error code, remove reports a failure here instead of throwing.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    logging::ERRORF("[cgroup][removeFile]  remove file err: %s\n", ec.message());
    return;
  }
  STDERR_LOG(fmt::sprintf("[cgroup][removeFile] remove file: %s\n", path));
}

}  // namespace agent::cgroup
