// Per-process figures read straight from the process table under /proc. Parsers take text; the
// reader takes the root directory so that tests can point it at a fixture tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent::host {

struct PidStat {
  std::string comm;
  char state = 0;
  uint64_t utime = 0;      // ticks
  uint64_t stime = 0;      // ticks
  uint64_t starttime = 0;  // ticks after boot
};

// /proc/<pid>/stat: the command name may hold blanks and parentheses, so fields are counted
// from the last ')'.
std::optional<PidStat> ParsePidStat(const std::string& text);
// The Name field of /proc/<pid>/status.
std::optional<std::string> ParseStatusName(const std::string& text);
// /proc/<pid>/cmdline split at its NUL bytes (a trailing NUL ends the last argument).
std::vector<std::string> ParseCmdline(const std::string& text);
// "btime" of /proc/stat, seconds since the Unix epoch.
std::optional<int64_t> ParseBootTime(const std::string& text);
// "MemTotal" of /proc/meminfo, in bytes.
std::optional<uint64_t> ParseMemTotal(const std::string& text);

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc");
  const std::string& Root() const { return root_; }
  std::string PidDir(pid_t pid) const;

  // Every numeric entry of the root, in ascending order.
  std::optional<std::vector<pid_t>> Pids(std::string* err = nullptr) const;
  std::optional<std::vector<std::string>> Cmdline(pid_t pid, std::string* err = nullptr) const;
  std::optional<std::string> Name(pid_t pid, std::string* err = nullptr) const;
  std::optional<PidStat> Stat(pid_t pid, std::string* err = nullptr) const;
  // Entries of the descriptor directory whose link can be read.
  std::optional<int> OpenFiles(pid_t pid, std::string* err = nullptr) const;
  // Entries of the descriptor directory including "." and ".."; 0 when it cannot be listed.
  int FdDirEntries(pid_t pid) const;
  // Milliseconds since the Unix epoch.
  std::optional<int64_t> StartTimeMillis(pid_t pid, std::string* err = nullptr) const;
  std::optional<uint64_t> RssBytes(pid_t pid, std::string* err = nullptr) const;
  // Resident memory in percent of the host's memory.
  std::optional<float> MemoryPercent(pid_t pid, std::string* err = nullptr) const;
  // User plus system CPU time, seconds.
  std::optional<double> CpuSeconds(pid_t pid, std::string* err = nullptr) const;
  // CPU use over `interval` in percent of one CPU; the pause goes through the process clock.
  std::optional<double> CpuPercent(pid_t pid, std::chrono::milliseconds interval, std::string* err = nullptr) const;

 private:
  std::string root_;
};

}  // namespace agent::host
