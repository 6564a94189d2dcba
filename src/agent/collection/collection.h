// The collection scheduler: collector groups on their own intervals feeding the receive queue, the
// history samplers that keep rolling readings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/sample/metric.h"
#include "common/clock.h"
#include "common/scheduler.h"

namespace agent::delivery {
class Outbox;
}

namespace agent::collection {

// A collector: takes nothing, returns the samples of one reading (possibly none).
using CollectFunc = agent::sample::MetricList (*)();
struct Collector {
  CollectFunc Fn = nullptr;
  std::string Name;  // qualified name, for log lines
};
#define AGENT_COLLECTOR(fn) ::agent::collection::Collector{&(fn), #fn}

// One collector group.
struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 0;
};

// The groups, built once by BuildMappers before collection starts.
extern std::vector<FuncsAndInterval> Mappers;
// Builds Mappers from the current configuration (intervals below 1 are taken as 60).
void BuildMappers();
// The collectors of each group, in group order (15 groups). Groups whose collectors are not linked
// into this build are shorter or empty.
std::vector<std::vector<Collector>> collectorTable();

// Samples produced by the groups since start; duration in ms of the latest pass of any group and the
// largest such duration; epoch seconds of the last hand-off of a non-empty pass.
extern std::atomic<int64_t> BuiltInProcessNum;
extern std::atomic<int64_t> BuiltInCurrentLatency;
extern std::atomic<int64_t> BuiltInMaxLatency;
extern std::atomic<int64_t> LastUploadTime;

struct CollectOptions {
  agent::delivery::Outbox* outbox = nullptr;  // where the samples go
  common::Clock* clock = nullptr;             // nullptr: the process clock
};

// One second from now, adds one job per group to `sched` (none when transfer is disabled); the
// groups hand their samples to `outbox`.
void Collect(common::Scheduler& sched, agent::delivery::Outbox& outbox);
// Ends the group jobs added by Collect, waiting for passes in progress. Samples a group still held
// for want of room in the outbox are handed to it for the spool.
void StopCollect();
// Adds the job of one group: a random start offset within `sec`, then one pass per tick of `sec` on
// the monotonic clock (see common::Cadence for ticks that fall due during a pass).
//
// A pass that finds the outbox full keeps the rest of its samples and gives its worker back; the
// outbox wakes it when there is room. Until they are all handed on, the group makes no new pass:
// ticks that fall due meanwhile fold into one pass that runs once the held samples are in. So while
// delivery stalls (a transfer service that does not answer, for minutes), collection slows down to
// the pace of delivery, every collected sample is kept, memory holds at most one pass per group,
// and no worker waits.
common::Scheduler::JobId StartGroup(common::Scheduler& sched, int64_t sec, std::vector<Collector> fns,
                                    const CollectOptions& opts);
// One pass: calls the collectors in order and returns their samples stamped with the address, one
// timestamp (of `tMillis`, the tick time) and `sec`.
agent::sample::MetricList collectPass(int64_t sec, const std::vector<Collector>& fns, int64_t tMillis,
                                      common::Clock* clock = nullptr);
void updateBuildInLatency(int64_t startMillis, common::Clock* clock = nullptr);
// The last piece of `name` cut at any of the characters of `seps` (the whole name when `seps` is empty).
std::string GetFunctionName(const std::string& name, const std::string& seps);

// The rolling-history samplers.
struct HistorySamplers {
  std::vector<void (*)()> Interfaces;     // every interval.net seconds
  std::vector<void (*)()> Process;        // every interval.agent seconds (10 when below 1)
  std::vector<void (*)()> CommonProcess;  // every transfer.interval / 2 seconds
  std::vector<void (*)()> EverySecond;    // CPU and disk counters, every second
  // The kernel-log follower, started with log.logdir; runs until stopped.
  std::function<void(const std::string& logdir, std::stop_token)> KernelLogFollower;
};
// The samplers linked into this build.
HistorySamplers samplerTable();
// Adds one job per sampler list to `sched`, each running at once and then on its period, and starts
// the kernel-log follower on a thread of its own.
void StartHistory(common::Scheduler& sched = common::Background(), const HistorySamplers& samplers = samplerTable());
// Stops and joins the kernel-log follower (the sampler jobs end with their scheduler).
void StopHistory();

}  // namespace agent::collection
