// Watched processes and ports, the host's task count, and the per-process CPU table the samplers
// fill for the process collector and the agent's self-metrics.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/sample/metric.h"
#include "agent/host/proc.h"
#include "common/expiring_cache.h"
#include "common/status.h"

namespace agent::collectors {

// ---- watch lists (set whole by the policy pull from each plugin answer it applies; empty until
// the first one and after the policy stops) ----
std::vector<std::string> ProcessTask();
void SetProcessTask(std::vector<std::string> names);
std::vector<uint32_t> Ports();
void SetPorts(std::vector<uint32_t> ports);

// ---- CPU table ----
class ProcessCPUTable {
 public:
  void Add(int32_t pid, double percent);
  std::optional<double> Get(int32_t pid) const;
  void Clear();

 private:
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::unordered_map<int32_t, double> m_;
};
// Command-line mark of the update process installed beside the agent.
inline constexpr const char* kAgentUpdateMark = "agent-update/bin/agent-update";

// Process id of the update process as decimal text; "process not exist" when none runs,
// "multiple process" when more than one does.
std::pair<std::string, common::Status> getPid();

// Process id to CPU percent, written by the samplers.
ProcessCPUTable& GProcessCPUMap();
void addProcessStat(int32_t pid, double percent);
// The stored percent; error "[getProcessStat] GProcessCPUMap no this pid" when not sampled yet.
std::pair<double, common::Status> getProcessStat(int32_t pid);
// CPU percent of the process over one second (blocks that long); 0 on any failure.
double GetPIDCPUPercent(int32_t pid);
// Resident memory in whole MiB.
std::pair<uint64_t, common::Status> GetMemUsage(int32_t pid);

// ---- per-name history ----
using ThreadsCache = common::ExpiringCache<std::string, int>;

struct ProcHistoryWithName {
  std::string Name;
  std::string Tag;
  std::shared_ptr<ThreadsCache> ThreadsMap;
  int64_t sleepTime = 0;
  int newThreadNum = 0;
  bool status = true;  // awake
  bool newCreate = true;

  // Updates the history for one matching process; `stable` counts known ids seen while asleep.
  void setProcRecord(int& stable, int32_t pid);
  bool isRecoveryProcState(int handled, int stable) const { return handled == stable; }
};

using ProcessDataCache = common::ExpiringCache<std::string, std::shared_ptr<ProcHistoryWithName>>;
// Watched name to its history; (re)created by MakeProcessDataMap.
ProcessDataCache& ProcessDataMap();
void MakeProcessDataMap();
// The stored history (state advanced for this pass) or a fresh one that is not stored yet.
std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const std::string& name);

// Processes whose command-line arguments or name contain `name`, in list order. A process that
// ended while being read is passed over; any other read failure is returned.
std::optional<std::vector<pid_t>> getInfoByProcName(const std::string& name, const std::vector<pid_t>& pids,
                                                    const host::ProcFs& proc, std::string* err = nullptr);
// Lines of `text` that contain `name`.
std::vector<std::string> getProcessBytes(const std::string& text, const std::string& name);
// Process ids (the column the header's first line names PID) of the "ps aux" lines that contain
// `name`; short lines are passed over, a PID that is not a number is logged and passed over. Output
// without a PID column gives nothing (said once in the log).
std::vector<int32_t> psPidsForName(const std::string& psOut, const std::string& name);

// ---- collectors and samplers ----
sample::MetricList ProcessMetricsSafe();
sample::MetricList ProcessMetricsSafe(const host::ProcFs& proc, const std::vector<std::string>& names);
sample::MetricList PortMetrics();
sample::MetricList ProcessPercent();
sample::MetricList ProcessPercent(const host::ProcFs& proc);
void UpdateProcessStat();
void UpdateCommonProcessStat();

}  // namespace agent::collectors
