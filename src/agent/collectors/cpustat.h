// CPU percentages from the two newest /proc/stat readings, taken once a second by UpdateCpuStat.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "agent/sample/metric.h"
#include "agent/host/procstat.h"
#include "common/status.h"

namespace agent::collectors {

// The two newest readings (0 newest, 1 previous) under one reader/writer lock.
class CpuHistory {
 public:
  using Pair = std::pair<std::optional<host::ProcStat>, std::optional<host::ProcStat>>;

  // Reads the file and pushes the reading; a failed read leaves the history unchanged.
  common::Status Update(const char* path = host::kProcStatPath);
  // Pushes a reading. A CPU whose Total did not move since the newest reading keeps its last two
  // entries, so its percentages repeat the last window in which it moved instead of 0/0.
  void Push(host::ProcStat&& reading);

  bool Prepared() const;
  // Copies of the two readings, newest first.
  Pair Get() const;

  enum Kind { Usage, Idle, Iowait, Irq, SoftIrq, User, Nice, System, Steal, Guest };
  // Percentage of the named CPU over the stored window; NaN when the CPU is not in both readings,
  // a counter of it went back (a reset), or its Total did not move.
  double Percent(Kind k, const std::string& cpu) const;

  // The collector body: ten samples per CPU line of the newest reading, then the four softirq
  // threshold counters; sets the CPU gauges. Empty until two readings exist.
  sample::MetricList Metrics() const;

 private:
  static double percent(Kind k, const std::string& cpu, const host::CpuUsage& n, const host::CpuUsage& o);
  double percentLocked(Kind k, const std::string& cpu) const;
  void pushLocked(host::ProcStat& reading);

  mutable std::shared_mutex psLock;
  host::ProcStat h_[2];
  bool has_[2] = {false, false};
  std::mutex spareMu_;  // guards spare_, the storage reused for the next reading
  host::ProcStat spare_;
};

// The process-wide history the sampler feeds.
CpuHistory& procStatHistory();

// Sampler, once a second (the caller ignores the error).
common::Status UpdateCpuStat();
bool CpuPrepared();
// Debug view: the two stored readings, newest first (absent elements empty).
CpuHistory::Pair GetProcStats();
// JSON array of the two readings, null for an absent one.
std::string ProcStatsJson();


// Collector of the CPU group.
sample::MetricList CpuMetrics();

}  // namespace agent::collectors
