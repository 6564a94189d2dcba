// The collection scheduler: collector groups on their own intervals feeding the receive queue, the
// history samplers that keep rolling readings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/config/config.h"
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

// The setting that gives a group its interval (below 1: 60 seconds).
enum class Every { TransferInterval, DiskIoInterval, LoadInterval, MemInterval, CpuInterval, NetInterval, AgentInterval };
int64_t IntervalSeconds(Every every, const agent::config::GlobalConfig& cfg);

// A collector group as registered: a name (for log lines and one-shot runs), the setting of its
// interval and its collectors, called in order in one pass.
struct Group {
  std::string name;
  Every every;
  std::vector<Collector> collectors;
};
// Every collector group of this build, in registration order: a collector is added here and
// nowhere else.
const std::vector<Group>& Groups();

// The groups with their intervals, built once by BuildMappers before collection starts.
extern std::vector<FuncsAndInterval> Mappers;
// Builds Mappers from Groups() and the current configuration.
void BuildMappers();

// Samples produced by the groups since start; duration in ms of the latest pass of any group and the
// largest such duration; epoch seconds of the last hand-off of a non-empty pass.
extern std::atomic<int64_t> BuiltInProcessNum;
extern std::atomic<int64_t> BuiltInCurrentLatency;
extern std::atomic<int64_t> BuiltInMaxLatency;
extern std::atomic<int64_t> LastUploadTime;

// A random whole number from 0 to n - 1 (0 when n < 1).
using RandomInt = std::function<int64_t(int64_t n)>;

struct CollectOptions {
  agent::delivery::Outbox* outbox = nullptr;  // where the samples go
  common::Clock* clock = nullptr;             // nullptr: the process clock
  RandomInt randInt;                          // draws the start offset; nullptr: no offset
};

// One second from now, adds one job per group to `sched` (none when transfer is disabled); the
// groups hand their samples to `outbox` and draw their start offsets from `randInt`.
void Collect(common::Scheduler& sched, agent::delivery::Outbox& outbox, RandomInt randInt);
// Ends the group jobs added by Collect, waiting for passes in progress. Samples a group still held
// for want of room in the outbox are handed to it for the spool.
void StopCollect();
// Adds the job of one group: a start offset of opts.randInt(sec) seconds, then one pass per tick of
// `sec` on the monotonic clock (see common::Cadence for ticks that fall due during a pass).
//
// A pass that finds the outbox full keeps the rest of its samples and gives its worker back; the
// outbox wakes it when there is room. Until they are all handed on, the group makes no new pass:
// ticks that fall due meanwhile fold into one pass that runs once the held samples are in. So while
// delivery stalls (a transfer service that does not answer, for minutes), collection slows down to
// the pace of delivery, every collected sample is kept, memory holds at most one pass per group,
// and no worker waits.
common::Job StartGroup(common::Scheduler& sched, int64_t sec, std::vector<Collector> fns, const CollectOptions& opts);
// One pass: calls the collectors in order and returns their samples stamped with the address, one
// timestamp (of `tMillis`, the tick time) and `sec`.
agent::sample::MetricList collectPass(int64_t sec, const std::vector<Collector>& fns, int64_t tMillis,
                                      common::Clock* clock = nullptr);
void updateBuildInLatency(int64_t startMillis, common::Clock* clock = nullptr);

// The rolling-history samplers.
struct HistorySamplers {
  std::vector<void (*)()> Interfaces;     // every interval.net seconds
  std::vector<void (*)()> Process;        // every interval.agent seconds (10 when below 1)
  std::vector<void (*)()> CommonProcess;  // every transfer.interval / 2 seconds
  std::vector<void (*)()> EverySecond;    // CPU and disk counters, every second
  // The kernel-log follower as the step of a job, made with log.logdir: it waits on a descriptor
  // (common::Scheduler::WatchInRun) rather than on a thread of its own.
  std::function<common::Scheduler::Step(const std::string& logdir)> KernelLogFollower;
};
// The samplers linked into this build.
HistorySamplers samplerTable();
// Adds one job per sampler list to `sched`, each running at once and then on its period, and the
// kernel-log follower's job (`klog`).
void StartHistory(common::Scheduler& sched, const HistorySamplers& samplers = samplerTable());
// Ends the sampler jobs and stops and joins the kernel-log follower.
void StopHistory();

// ---- one reading of everything, for `agent -once` ----

// A collector (or a sampler) whose reading failed.
struct CollectorFailure {
  std::string group;      // the group's name; "history" for a sampler
  std::string collector;  // the collector's name, or the sampler's job name
  std::string error;      // the first error it logged, and how many more there were
};

struct OnceResult {
  bool disabled = false;                  // transfer.enabled is off: the configuration collects nothing
  agent::sample::MetricList samples;      // sorted by metric, then tags
  std::vector<CollectorFailure> failures;  // in the order of the groups
};

struct OnceOptions {
  std::vector<Group> groups;         // empty: Groups()
  const HistorySamplers* samplers = nullptr;  // nullptr: samplerTable()
  std::chrono::milliseconds pause{1000};
  common::Clock* clock = nullptr;    // nullptr: the process clock
};

// One reading of every collector group as the configuration has them, with nothing started: every
// list of history samplers runs, then again `pause` after its own first run, so that the collectors
// that compute rates and deltas have a window of that length; then each group's collectors run once, in order, their samples stamped as
// a pass stamps them (the address, one timestamp, the group's configured interval). The kernel-log
// follower is not started (it watches over time and keeps a record file). A collector or sampler
// that logs an ERROR line during its call failed (RoutineErrors lines do not count); its samples
// are kept. A sample whose value is not a finite number cannot be written as a line: it is left
// out, as a failure of its collector.
OnceResult CollectOnce(const OnceOptions& opts = {});

}  // namespace agent::collection
