// The collectors of each group and the history samplers, as linked into this build.
#include "agent/cron/cron.h"

namespace agent::cron {

std::vector<std::vector<Collector>> collectorTable() {
  return {
      /* 1 transfer.interval */ {},  // PortMetrics, ProcessMetricsSafe
      /* 2 interval.diskio   */ {},  // IOStatsMetrics
      /* 3 transfer.interval */ {},  // Top, SocketStatSummaryMetrics
      /* 4 interval.load     */ {},  // LoadAvgMetrics
      /* 5 interval.mem      */ {},  // MemMetrics
      /* 6 interval.cpu      */ {},  // CpuMetrics
      /* 7 interval.net      */ {},  // NetMetrics
      /* 8 transfer.interval */ {},  // DfMetrics
      /* 9 interval.agent    */ {},  // AgentMetrics
      /* 10 transfer.interval */ {},  // ProcessPercent
      /* 11 transfer.interval */ {},  // AgentAddrResolution
      /* 12 transfer.interval */ {},  // AgentRetry
      /* 13 transfer.interval */ {},  // FilledDataMetrics
      /* 14 transfer.interval */ {},  // KernelLog
      /* 15 transfer.interval */ {},  // OpenFileNum
  };
}

HistorySamplers samplerTable() {
  HistorySamplers s;
  // s.Interfaces = {UpdateIfStats}; s.Process = {UpdateProcessStat};
  // s.CommonProcess = {UpdateCommonProcessStat}; s.EverySecond = {UpdateCpuStat, UpdateDiskStats};
  // s.KernelLogFollower = CollectKernelLog;
  return s;
}

}  // namespace agent::cron
