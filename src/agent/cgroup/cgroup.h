// The agent's CPU cgroup (version 1 "cpu" hierarchy, fixed share; on the unified hierarchy, when no
// service manager placed it, a group of its own with the configured limits) and the kernel release text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace agent::cgroup {

inline constexpr const char* kSelfMounts = "/proc/self/mounts";
inline constexpr const char* kSelfCgroup = "/proc/self/cgroup";
inline constexpr const char* kGroupSubdir = "/cpu/telvar3_agent";
inline constexpr const char* kCpuShares = "110";

// The group the agent makes under the unified hierarchy's root, and its weight: 11 of the default
// 100 is the version 1 share of 110 of 1024, and what the package's unit sets.
inline constexpr const char* kUnifiedGroup = "telvar3_agent";
inline constexpr const char* kCpuWeight = "11";
// The period of cpu.max, in microseconds (the kernel's default).
inline constexpr int64_t kCpuPeriod = 100000;

// limit.cpu (cores) and limit.memory (MiB) of the configuration; 0 leaves that limit unset.
struct Limits {
  double cpu = 0;
  int64_t memoryMiB = 0;
};

// On from the start and never changed: StartCGroup rather than DeleteCGroupsMountPoint.
inline constexpr bool CGroupSwitch = true;

// The kernel release recorded by SetCGroupSwitch (empty until then).
std::string ReleaseVersion();
void SetReleaseVersion(std::string release);

// The group directory and its cpu.shares file, set by findCGroupsMountPoint.
std::string CGroupDirArmCpu();
std::string CGroupDirArmCpuShare();

// Records the kernel release from uname.
void SetCGroupSwitch();

// Finds the first version 1 cgroup mount in `mounts`; its parent directory is the hierarchy root.
// Fails with "cgroup arm is not mount" when there is none.
common::Status findCGroupsMountPoint(const std::string& mounts = kSelfMounts);

// Waits two seconds (process clock), then sets the share and adds this process to the group.
// Failures are logged; the agent then runs without the limit. On a host with only the unified
// hierarchy: started as a service, the service's group carries the unit's limits and the agent only
// says which apply (see ReadUnifiedLimits); otherwise it applies `limits` itself (ApplyUnifiedLimits).
void StartCGroup(const Limits& limits = {}, const std::string& mounts = kSelfMounts,
                 const std::string& selfCgroup = kSelfCgroup);

// The limits the unified (version 2) hierarchy puts on this process. There the conventional place of
// a service's limits is its own group, set by the service manager from the unit file; the agent
// never writes limits itself, since any other group it sits in is shared (a shell session, the root).
struct UnifiedLimits {
  bool unified = false;   // a cgroup2 file system is mounted and no version 1 hierarchy
  std::string root;       // its mount point, e.g. "/sys/fs/cgroup"
  std::string group;      // this process's group, e.g. "/system.slice/agent.service"
  bool service = false;   // the group is a service's own (its last name ends in ".service")
  std::string cpuWeight;  // contents of the group's cpu.weight, cpu.max and memory.max; empty
  std::string cpuMax;     // when unreadable
  std::string memoryMax;
};
UnifiedLimits ReadUnifiedLimits(const std::string& mounts = kSelfMounts, const std::string& selfCgroup = kSelfCgroup);

// The unified hierarchy's form of the limits, for an agent no service manager placed: the group
// <root>/telvar3_agent (made if missing) gets cpu.weight 11, cpu.max from limits.cpu and memory.max
// from limits.memoryMiB, after the root's cgroup.subtree_control enables the cpu and memory controllers
// where they are not yet; then the process `pid` moves into it. The root is exempt from the rule that
// a group with enabled controllers holds no process, which the agent's present group (a shell
// session, a container) may not be. A hierarchy without a cpu controller is said so, and gets the
// memory limit alone. Each step that fails is logged; the first failure ends it.
common::Status ApplyUnifiedLimits(const std::string& root, const Limits& limits, const std::string& pid);

// Writes the process id to the group's "cgroup.procs" file, which moves the whole process (all its
// threads) into the group; "tasks" would move only the thread of that id.
void AddTaskArm(const std::string& pid);

// Waits two seconds, then removes the group directory.
void DeleteCGroupsMountPoint(const std::string& mounts = kSelfMounts);

void removeFile(const std::string& path);

// The text of a fixed-size byte array up to its first zero byte (the whole array without one).
std::string CharFieldToString(const char* arr, size_t n);
template <size_t N>
std::string CharFieldToString(const char (&arr)[N]) {
  return CharFieldToString(arr, N);
}

}  // namespace agent::cgroup
