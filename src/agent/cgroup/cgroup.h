// The agent's CPU cgroup (version 1 "cpu" hierarchy, fixed share) and the kernel release text.
#pragma once

#include <cstddef>
#include <string>

#include "common/status.h"

namespace agent::cgroup {

inline constexpr const char* kSelfMounts = "/proc/self/mounts";
inline constexpr const char* kSelfCgroup = "/proc/self/cgroup";
inline constexpr const char* kGroupSubdir = "/cpu/telvar3_agent";
inline constexpr const char* kCpuShares = "110";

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
// hierarchy it also says, once, which limits apply (see ReadUnifiedLimits).
void StartCGroup(const std::string& mounts = kSelfMounts, const std::string& selfCgroup = kSelfCgroup);

// The limits the unified (version 2) hierarchy puts on this process. There the conventional place of
// a service's limits is its own group, set by the service manager from the unit file; the agent
// never writes limits itself, since any other group it sits in is shared (a shell session, the root).
struct UnifiedLimits {
  bool unified = false;   // a cgroup2 file system is mounted and no version 1 hierarchy
  std::string group;      // this process's group, e.g. "/system.slice/agent.service"
  bool service = false;   // the group is a service's own (its last name ends in ".service")
  std::string cpuWeight;  // contents of the group's cpu.weight, cpu.max and memory.max; empty
  std::string cpuMax;     // when unreadable
  std::string memoryMax;
};
UnifiedLimits ReadUnifiedLimits(const std::string& mounts = kSelfMounts, const std::string& selfCgroup = kSelfCgroup);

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
