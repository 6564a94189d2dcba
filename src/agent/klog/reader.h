// The kernel-log keyword watch: follows the system log, matches kernel messages against the rules it
// is handed and gathers the hits for the kernel-log collector.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/klog/rules.h"
#include "common/scheduler.h"
#include "common/status.h"

namespace agent::klog {

inline constexpr const char* kKernelLogPath = "/var/log/messages";
// The kernel's own log, read where the system log file does not exist.
inline constexpr const char* kKmsgPath = "/dev/kmsg";
inline constexpr const char* kKernelRecordFile = "kernel.record";

// One kernel line of the system log.
struct klogInfo {
  int64_t timeStamp = 0;  // seconds since the epoch
  std::string facility;   // "kernel"
  std::string machineTime;
  std::string message;
};

// Hits gathered since the last collection: the Name of the rule hit, once per hit, in order.
struct kernelLogAlarm {
  std::shared_mutex mu;
  std::vector<std::string> Items;

  void appendData(std::string text);
  // Lockable, so that the collector can hold the list for its whole run.
  void lock() { mu.lock(); }
  void unlock() { mu.unlock(); }
};

// The one alarm list of the process.
kernelLogAlarm& KernelLogCollector();
// Creates the alarm list; safe to call more than once (KernelLogCollector creates it on first use).
void InitKernelLogCollector();

// Parses a line of the traditional layout "Mon DD HH:MM:SS host kernel: message"; nothing for lines
// of other programs or layouts.
std::optional<klogInfo> analysisKlogString(std::string_view line);

// Reads "Mon _D HH:MM:SS" as a wall time of the current year in the host's zone; the result is in
// seconds since the epoch.
std::pair<int64_t, common::Status> formatTime(const std::string& month, const std::string& day,
                                              const std::string& clock);

// Parses one line of the kernel's record stream ("prio,seq,usec,flags[,...];message"): kernel-facility
// records only, time = `bootMicros` + the record's microseconds, in whole seconds. Continuation
// lines (" KEY=value") and records of other facilities give nothing.
std::optional<klogInfo> analysisKmsgRecord(std::string_view line, int64_t bootMicros);
// The wall-clock moment, in microseconds since the epoch, the kernel's record clock counts from
// (realtime minus monotonic time).
int64_t kmsgBootTime();

// Searches the message for the rules' patterns in rule order: (hit, Name of the first rule that
// matched). Rules whose pattern does not compile are skipped.
std::pair<bool, std::string> errorKeywordMatch(const std::string& message, const KlogConfList& rules);

// The time stored in the record file: 0 for an empty file, an error for a missing or malformed one.
common::StatusOr<int64_t> readRecordTime(const std::string& path);
// Stores `timeStamp` in the record file.
common::Status writeRecordTime(int64_t timeStamp, const std::string& path);
// Writes `text` at the start of the file (created 0777 if missing, not truncated).
common::Status writeDateToFile(const std::string& path, const std::string& text);

// What the watcher reads now. `state`: "off" (not started), "waiting for rules", "following"
// (`path` is the file or the kernel's record stream) or "stopped" (the follow ended; `error` says why).
struct SourceHealth {
  std::string state = "off";
  std::string path;
  std::string error;
};
SourceHealth KernelLogSource();

// The watcher as the steps of a scheduler job, so that it needs no thread of its own: each Step
// does one round and returns the delay until the next, Scheduler::kUntilWoken when the next round
// is due once WaitFd() is readable, or Scheduler::kEnd when the follow has ended for good. Until the
// rules are loaded it looks again every 3 s. The arguments are those of CollectKernelLog.
class KernelLogWatch {
 public:
  KernelLogWatch(const KlogConfCache& rules, const std::atomic<bool>& rulesLoaded, std::string logDir,
                 std::string path = kKernelLogPath, std::string kmsgPath = kKmsgPath);
  ~KernelLogWatch();
  KernelLogWatch(const KernelLogWatch&) = delete;
  KernelLogWatch& operator=(const KernelLogWatch&) = delete;
  common::Scheduler::Delay Step();
  int WaitFd() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The watcher: waits until `rulesLoaded` is set, then follows `path` from its start across rotation
// and handles every kernel line newer than the time kept in `logDir`/kernel.record, matching it
// against the rules `rules` holds at that moment. When `path` does not exist at that moment, reads
// the kernel's record stream `kmsgPath` instead, with the same rules and record. Returns when `st`
// asks to stop. The steps of KernelLogWatch on the calling thread.
void CollectKernelLog(const KlogConfCache& rules, const std::atomic<bool>& rulesLoaded,
                      const std::string& logDir, std::stop_token st = {},
                      const std::string& path = kKernelLogPath, const std::string& kmsgPath = kKmsgPath);

}  // namespace agent::klog
