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

std::vector<std::vector<Collector>> collectorTable() {
  using namespace agent::collectors;
  using agent::klog::KernelLog;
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

HistorySamplers samplerTable() {
  using namespace agent::collectors;
  HistorySamplers s;
  // The samplers' own errors are logged where they happen; the loop goes on.
  s.Interfaces = {[] { (void)UpdateIfStats(); }};
  s.Process = {UpdateProcessStat};
  s.CommonProcess = {UpdateCommonProcessStat};
  s.EverySecond = {[] { (void)UpdateCpuStat(); }, [] { (void)UpdateDiskStats(); }};
  s.KernelLogFollower = [](const std::string& dir, std::stop_token st) {
    auto cfg = agent::config::Config();
    agent::klog::CollectKernelLog(agent::klog::KlogConfPointer(), agent::klog::KlogConfInited, dir, st,
                                 cfg->Klog.Messages.empty() ? agent::klog::kKernelLogPath : cfg->Klog.Messages,
                                 cfg->Klog.Kmsg.empty() ? agent::klog::kKmsgPath : cfg->Klog.Kmsg);
  };
  return s;
}

}  // namespace agent::collection
