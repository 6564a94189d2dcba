// The collectors of each group and the history samplers.
#include "agent/config/config.h"
#include "agent/collection/collection.h"
#include "agent/collectors/agentself.h"
#include "agent/collectors/collectors.h"
#include "agent/collectors/hoststats.h"
#include "agent/klog/collector.h"
#include "agent/collectors/process.h"
#include "agent/klog/reader.h"
#include "agent/klog/rules.h"

namespace agent::collection {

// CollectOnce walks this list when its options carry no groups, asks IntervalSeconds for the
// period the second field selects, and runs the collectors in the order written here.
const std::vector<Group>& Groups() {
  using namespace agent::collectors;
  using agent::klog::KernelLog;
  using enum Every;
  // Built on the first call and kept until the program exits, so callers may hold the returned
  // reference. Initialization of a local static is thread-safe.
  static const std::vector<Group> groups = {
      {"process", TransferInterval, {AGENT_COLLECTOR(PortMetrics), AGENT_COLLECTOR(ProcessMetricsSafe)}},
      {"diskio", DiskIoInterval, {AGENT_COLLECTOR(IOStatsMetrics)}},
      {"top", TransferInterval, {AGENT_COLLECTOR(Top), AGENT_COLLECTOR(SocketStatSummaryMetrics)}},
      {"load", LoadInterval, {AGENT_COLLECTOR(LoadAvgMetrics)}},
      {"memory", MemInterval, {AGENT_COLLECTOR(MemMetrics)}},
      {"cpu", CpuInterval, {AGENT_COLLECTOR(CpuMetrics)}},
      {"net", NetInterval, {AGENT_COLLECTOR(NetMetrics)}},
      {"df", TransferInterval, {AGENT_COLLECTOR(DfMetrics)}},
      {"agent", AgentInterval, {AGENT_COLLECTOR(AgentMetrics)}},
      {"process.percent", TransferInterval, {AGENT_COLLECTOR(ProcessPercent)}},
      {"addr.resolution", TransferInterval, {AGENT_COLLECTOR(AgentAddrResolution)}},
      {"retry", TransferInterval, {AGENT_COLLECTOR(AgentRetry)}},
      {"filled.data", TransferInterval, {AGENT_COLLECTOR(FilledDataMetrics)}},
      {"kernel.log", TransferInterval, {AGENT_COLLECTOR(KernelLog)}},
      {"open.file", TransferInterval, {AGENT_COLLECTOR(OpenFileNum)}},
  };
  return groups;
}

HistorySamplers samplerTable() {
  using namespace agent::collectors;
  HistorySamplers s;
  // The samplers' own errors are logged where they happen; the loop goes on.
  s.Interfaces = {[] { (void)UpdateIfStats(); }};
  s.Process = {UpdateProcessStat};
  s.CommonProcess = {UpdateCommonProcessStat};
  // StartHistory runs these inline on the scheduler's timing thread, so a slow function added here
  // would delay the other jobs.
  s.EverySecond = {[] { (void)UpdateCpuStat(); }, [] { (void)UpdateDiskStats(); }};
  // StartHistory calls this once, and the two paths are settled at that moment: an empty setting
  // falls back to the built-in path, and a later configuration change does not reach a follower
  // already made.
  s.KernelLogFollower = [](const std::string& dir) -> common::Scheduler::Step {
    auto cfg = agent::config::Config();
    auto watch = std::make_shared<agent::klog::KernelLogWatch>(
        agent::klog::KlogConfPointer(), agent::klog::KlogConfInited, dir,
        cfg->Klog.Messages.empty() ? agent::klog::kKernelLogPath : cfg->Klog.Messages,
        cfg->Klog.Kmsg.empty() ? agent::klog::kKmsgPath : cfg->Klog.Kmsg);
    // The step shares ownership of the watch, which therefore lives as long as the last copy of
    // the step.
    return [watch](std::stop_token) {
      auto delay = watch->Step();
      // The descriptor is handed over only when the step asks to sleep until woken; with a timed
      // delay -1 is passed instead.
      common::Scheduler::WatchInRun(delay == common::Scheduler::kUntilWoken ? watch->WaitFd() : -1);
      return delay;
    };
  };
  return s;
}

}  // namespace agent::collection
