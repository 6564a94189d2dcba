// /proc/stat: per-CPU time counters and the scheduler's process counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace agent::host {

inline constexpr const char* kProcStatPath = "/proc/stat";

// Counters of one CPU line in clock ticks. Total sums every numeric column but guest (9) and
// guest_nice (10): the kernel already counts them inside user and nice.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t Total = 0;
  bool operator==(const CpuUsage&) const = default;
};

// One reading. CPU lines are kept by value in file order with an index for lookups by name; the
// sampler reads once a second and reuses the storage of the reading it drops.
class ProcStat {
 public:
  using Entry = std::pair<std::string, CpuUsage>;

  std::vector<Entry> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  const CpuUsage* Find(std::string_view name) const;
  CpuUsage* Find(std::string_view name);
  // Stores the entry, replacing an earlier line of the same name.
  void Put(std::string_view name, const CpuUsage& u);
  void Clear();

 private:
  // Position in Cpus by CPU number for names "cpuN" (-1: none), and of the aggregate line "cpu".
  std::vector<int32_t> byNum_;
  int32_t aggregate_ = -1;
  int32_t* slot(std::string_view name, bool grow);
};

// Parses the words of one CPU line (word 0 is the name). Unparsable columns are logged and skipped.
CpuUsage parseCpuFields(const std::vector<std::string_view>& words);
// Parses one line into `ps`; `words` is scratch space.
void parseLine(std::string_view line, ProcStat& ps, std::vector<std::string_view>& words);
void parseLine(std::string_view line, ProcStat& ps);
// Parses a whole file content into `ps` (cleared first).
void ParseProcStat(std::string_view text, ProcStat& ps);
// Reads and parses the file.
common::Status CurrentProcStat(ProcStat& ps, const char* path = kProcStatPath);

}  // namespace agent::host
