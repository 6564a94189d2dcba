// The collectors of each group and the history samplers.
#include "agent/config/config.h"
#include "agent/cron/cron.h"
#include "agent/funcs/agentself.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/hoststats.h"
#include "agent/funcs/kernel_log.h"
#include "agent/funcs/process.h"
#include "agent/toolkits/sys/klog.h"

namespace agent::cron {

// The returned vectors carry no interval; only the position ties a group to the one named beside
// it, with group 1 at index 0. Append rather than insert: a new entry before group 4 would push
// LoadAvgMetrics into the place marked interval.mem and shift every later group too.
std::vector<std::vector<Collector>> collectorTable() {
  using namespace agent::funcs;
  return {
      /* 1 transfer.interval */ {AGENT_COLLECTOR(PortMetrics), AGENT_COLLECTOR(ProcessMetricsSafe)},
      /* 2 interval.diskio   */ {AGENT_COLLECTOR(IOStatsMetrics)},
      /* 3 transfer.interval */ {AGENT_COLLECTOR(Top), AGENT_COLLECTOR(SocketStatSummaryMetrics)},
      /* 4 interval.load     */ {AGENT_COLLECTOR(LoadAvgMetrics)},
      /* 5 interval.mem      */ {AGENT_COLLECTOR(MemMetrics)},
      /* 6 interval.cpu      */ {AGENT_COLLECTOR(CpuMetrics)},
      /* 7 interval.net      */ {AGENT_COLLECTOR(NetMetrics)},
      /* 8 transfer.interval */ {AGENT_COLLECTOR(DfMetrics)},
      /* 9 interval.agent    */ {AGENT_COLLECTOR(AgentMetrics)},
      /* 10 transfer.interval */ {AGENT_COLLECTOR(ProcessPercent)},
      /* 11 transfer.interval */ {AGENT_COLLECTOR(AgentAddrResolution)},
      /* 12 transfer.interval */ {AGENT_COLLECTOR(AgentRetry)},
      /* 13 transfer.interval */ {AGENT_COLLECTOR(FilledDataMetrics)},
      /* 14 transfer.interval */ {AGENT_COLLECTOR(KernelLog)},
      /* 15 transfer.interval */ {AGENT_COLLECTOR(OpenFileNum)},
  };
}

// Fills the lists that InitDataHistory spreads over its threads. Moving a sampler to another list
// changes both its period and the samplers it shares a thread with.
HistorySamplers samplerTable() {
  using namespace agent::funcs;
  HistorySamplers s;
  // The samplers' own errors are logged where they happen; the loop goes on.
  s.Interfaces = {[] { (void)UpdateIfStats(); }};
  s.Process = {UpdateProcessStat};
  s.CommonProcess = {UpdateCommonProcessStat};
  // These two run one after the other on the same thread, so a slow CPU read delays the disk read
  // and the next round.
  s.EverySecond = {[] { (void)UpdateCpuStat(); }, [] { (void)UpdateDiskStats(); }};
  s.KernelLogFollower = [](const std::string& dir, std::stop_token st) {
    // Both paths come from one configuration result, taken when the follower starts.
    auto cfg = agent::config::Config();
    // Each path falls back separately: with Messages set and Kmsg empty, the configured messages
    // file is used together with kKmsgPath.
    agent::sys::CollectKernelLog(dir, st, cfg->Klog.Messages.empty() ? agent::sys::kKernelLogPath : cfg->Klog.Messages,
                                 cfg->Klog.Kmsg.empty() ? agent::sys::kKmsgPath : cfg->Klog.Kmsg);
  };
  return s;
}

}  // namespace agent::cron
