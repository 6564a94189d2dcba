/*
 * Runs the metric collectors periodically and feeds their samples to the receive queue.
 * BuildMappers pairs the collector groups with their configured intervals in Mappers, and must
 * have run before the starter job registered by Collect fires, because that job turns the entries
 * into ticker jobs. At a tick, collectPass calls the collectors of one group, stamps the samples
 * and queues them. StopCollect cancels the starter and the tickers through the job ids kept under
 * gTasksMu.
 */
#include <mutex>

#include "agent/cache/delivery.h"
#include "agent/cache/receive.h"
#include "agent/config/config.h"
#include "agent/cron/cron.h"
#include "common/scheduler.h"
#include "log/logger.h"

namespace agent::cron {

std::vector<FuncsAndInterval> Mappers;

// Counts collected samples before they are queued, so samples dropped later are included.
std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
// Changes only after a pass has queued all its samples; it does not show that they were sent on.
std::atomic<int64_t> LastUploadTime{0};

namespace {
int64_t orSixty(int64_t v) { return v < 1 ? 60 : v; }

// Guards the scheduler pointer and the job ids, which Collect, its starter job and StopCollect
// share.
std::mutex gTasksMu;
common::Scheduler* gScheduler = nullptr;
std::vector<common::Scheduler::JobId> gGroupJobs;
}  // namespace

void BuildMappers() {
  auto cfg = agent::config::Config();
  const int64_t transfer = orSixty(cfg->Transfer.Interval);
  const auto& iv = cfg->Interval;
  // Matched to collectorTable by position, so a change in the order or number of groups there has
  // to be mirrored here and in the count of 15.
  const int64_t intervals[15] = {
      transfer,            orSixty(iv.DiskIo), transfer, orSixty(iv.Load), orSixty(iv.Mem),
      orSixty(iv.Cpu),     orSixty(iv.Net),    transfer, orSixty(iv.Agent), transfer,
      transfer,            transfer,           transfer, transfer,          transfer,
  };
  auto table = collectorTable();
  // Keeps the indexing below in bounds: a shorter table is padded with empty entries, a longer one
  // is cut.
  table.resize(15);
  Mappers.clear();
  for (size_t i = 0; i < 15; ++i) Mappers.push_back(FuncsAndInterval{table[i], intervals[i]});
}

// Returns the last non-empty piece of the name. With separators "/.", "a/b.c" gives "c" and "a/b/"
// gives "b"; without separators the name comes back whole.
std::string GetFunctionName(const std::string& name, const std::string& seps) {
  if (seps.empty()) return name;
  std::string last, cur;
  for (char c : name) {
    if (seps.find(c) != std::string::npos) {
      if (!cur.empty()) last = cur;
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return cur.empty() ? last : cur;
}

void updateBuildInLatency(int64_t startMillis, common::Clock* clock) {
  common::Clock& c = clock ? *clock : common::DefaultClock();
  int64_t latency = c.NowMillis() - startMillis;
  BuiltInCurrentLatency.store(latency);
  if (latency > BuiltInMaxLatency.load()) BuiltInMaxLatency.store(latency);
}

void collectPass(int64_t sec, const std::vector<Collector>& fns, int64_t tMillis, std::stop_token st,
                 const CollectOptions& opts) {
  common::Clock& c = opts.clock ? *opts.clock : common::DefaultClock();
  agent::funcs::MetricList all;
  for (const auto& f : fns) {
    if (!f.Fn) {
      logging::ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(f.Name, ""));
      continue;
    }
    auto items = f.Fn();
    if (items.empty()) {
      logging::INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(f.Name, ""));
      continue;
    }
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  BuiltInProcesNum.fetch_add(static_cast<int64_t>(all.size()));
  // Covers the time spent in the collectors but not the queueing below, and is recorded even when
  // no samples came back.
  updateBuildInLatency(tMillis, opts.clock);
  if (all.empty()) return;

  agent::cache::ReceiveData* queue = opts.queue;
  // Holds a reference for the whole pass, so the queue stays alive even if the global pointer is
  // replaced meanwhile.
  std::shared_ptr<agent::cache::ReceiveData> keep;
  if (!queue) {
    keep = agent::cache::ReceiveDataCache;
    queue = keep.get();
  }
  if (!queue) {
    logging::ERRORF("[cron][collect] receive queue not created, %d samples dropped\n", (int)all.size());
    return;
  }
  const std::string ip = agent::config::Config()->Ip;
  // All samples of a pass share its start time, cut to whole seconds: 1700000000999 ms becomes
  // 1700000000.
  const int64_t ts = tMillis / 1000;
  for (auto& m : all) {
    m.set_endpoint(ip);
    m.set_timestamp(ts);
    m.set_frequency(sec);
    // A false result leaves the remaining samples unqueued and LastUploadTime unchanged.
    if (!queue->Put(std::move(m), st)) return;  // stopping
  }
  LastUploadTime.store(c.Now());
}

common::Scheduler::JobId StartGroup(common::Scheduler& sched, int64_t sec, std::vector<Collector> fns,
                                    const CollectOptions& opts) {
  if (sec < 1) sec = 60;
  // Spreads the groups that share an interval over it.
  const int64_t offset = agent::cache::RandInt(sec);
  // Both times are in milliseconds: 60 s with an offset of 17 gives 60000 and 17000. The job
  // copies opts, but a clock or queue it points to must outlive the job.
  return common::AddTicker(sched, "collect", sec * 1000, offset * 1000, opts.clock,
                           [sec, fns = std::move(fns), opts](std::stop_token st) {
                             common::Clock& c = opts.clock ? *opts.clock : common::DefaultClock();
                             collectPass(sec, fns, c.NowMillis(), st, opts);
                           });
}

void Collect(common::Scheduler& sched) {
  std::lock_guard lk(gTasksMu);
  gScheduler = &sched;
  // The lock is held across Add, so the starter's id is stored before the starter can append any
  // group id. Transfer.Enabled is read when the job runs, not when Collect is called.
  gGroupJobs.push_back(sched.Add("collect", 1000, [&sched](std::stop_token) -> int64_t {
    if (!agent::config::Config()->Transfer.Enabled) {
      logging::WARNF("[cron][Collect] transfer is disable");
      return -1;
    }
    std::lock_guard lk(gTasksMu);
    for (const auto& g : Mappers) gGroupJobs.push_back(StartGroup(sched, g.Interval, g.Fs));
    return -1;
  }));
}

void StopCollect() {
  std::vector<common::Scheduler::JobId> jobs;
  common::Scheduler* sched = nullptr;
  {
    std::lock_guard lk(gTasksMu);
    // Takes the ids out and releases the lock before cancelling, because the starter needs the
    // same lock to finish.
    jobs.swap(gGroupJobs);
    sched = gScheduler;
  }
  if (!sched) return;
  // The starter job first, so that it adds no group after the groups are gone.
  for (auto id : jobs) sched->Cancel(id);
  std::lock_guard lk(gTasksMu);
  // Second sweep, for groups that an already running starter added after the swap.
  for (auto id : gGroupJobs) sched->Cancel(id);
  gGroupJobs.clear();
}

}  // namespace agent::cron
