/*
 * Runs collector groups as scheduler jobs that make passes on a steady cadence and offer the
 * samples to the outbox. Collect adds a starter job that turns Mappers into one GroupRun per
 * entry, so BuildMappers has to run first. Samples that do not fit stay in the GroupRun until the
 * outbox wakes its job. StopCollect ends the jobs and then passes on what is still held. One mutex
 * guards the job handles and runs, and each GroupRun has its own for its pass.
 */
#include <algorithm>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "agent/collection/collection.h"
#include "agent/delivery/outbox.h"
#include "common/scheduler.h"
#include "log/logger.h"

namespace agent::collection {

std::vector<FuncsAndInterval> Mappers;

std::atomic<int64_t> BuiltInProcessNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace {
int64_t orSixty(int64_t v) { return v < 1 ? 60 : v; }

std::mutex gTasksMu;
std::vector<common::Job> gGroupJobs;
}  // namespace

// The return after the switch covers a value outside the enumeration.
int64_t IntervalSeconds(Every every, const agent::config::GlobalConfig& cfg) {
  const auto& iv = cfg.Interval;
  switch (every) {
    case Every::TransferInterval: return orSixty(cfg.Transfer.Interval);
    case Every::DiskIoInterval: return orSixty(iv.DiskIo);
    case Every::LoadInterval: return orSixty(iv.Load);
    case Every::MemInterval: return orSixty(iv.Mem);
    case Every::CpuInterval: return orSixty(iv.Cpu);
    case Every::NetInterval: return orSixty(iv.Net);
    case Every::AgentInterval: return orSixty(iv.Agent);
  }
  return 60;
}

void BuildMappers() {
  auto cfg = agent::config::Config();
  Mappers.clear();
  for (const auto& g : Groups()) Mappers.push_back(FuncsAndInterval{g.collectors, IntervalSeconds(g.every, *cfg)});
}

// Uses wall-clock milliseconds, so startMillis must come from the same clock's NowMillis, not from
// its monotonic reading.
void updateBuildInLatency(int64_t startMillis, common::Clock* clock) {
  common::Clock& c = clock ? *clock : common::DefaultClock();
  int64_t latency = c.NowMillis() - startMillis;
  BuiltInCurrentLatency.store(latency);
  if (latency > BuiltInMaxLatency.load()) BuiltInMaxLatency.store(latency);
}

agent::sample::MetricList collectPass(int64_t sec, const std::vector<Collector>& fns, int64_t tMillis,
                                      common::Clock* clock) {
  agent::sample::MetricList all;
  for (const auto& f : fns) {
    // A missing function skips just this entry; the rest of the group still runs.
    if (!f.Fn) {
      logging::ERRORF("[cron][collect] items is nil, func name: %s\n", f.Name);
      continue;
    }
    auto items = f.Fn();
    if (items.empty()) {
      logging::INFOF("[cron][collect] items length is 0, func name: %s\n", f.Name);
      continue;
    }
    all.insert(all.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // Counted when collected, before the outbox has taken anything, so samples still held are
  // included.
  BuiltInProcessNum.fetch_add(static_cast<int64_t>(all.size()));
  updateBuildInLatency(tMillis, clock);
  // Read once, so a pass carries a single address even if the configuration changes meanwhile.
  const std::string ip = agent::config::Config()->Ip;
  // Whole seconds, rounded down: 12999 ms gives 12.
  const int64_t ts = tMillis / 1000;
  for (auto& m : all) {
    m.set_endpoint(ip);
    m.set_timestamp(ts);
    m.set_frequency(sec);
  }
  return all;
}

namespace {

// One group's job and what its last pass still holds.
struct GroupRun {
  GroupRun(int64_t periodMs, int64_t startMs) : cadence(periodMs, startMs) {}
  int64_t sec = 0;
  std::vector<Collector> fns;
  CollectOptions opts;
  common::Scheduler* sched = nullptr;
  // Atomic because the outbox's wake callback reads it without taking mu.
  std::atomic<common::Scheduler::JobId> id{0};
  std::mutex mu;  // the fields below; a run and StopCollect
  common::Cadence cadence;
  bool inTick = false;             // a pass whose samples are not all handed on
  agent::sample::MetricList held;  // its samples, from `next` on still to hand on
  size_t next = 0;

  common::Clock& clock() const { return opts.clock ? *opts.clock : common::DefaultClock(); }

  // Hands on what the outbox has room for; true when nothing is left.
  bool handOn(const std::shared_ptr<GroupRun>& self) {
    if (next < held.size()) {
      // Offer's result moves next past the samples taken. The callback holds a weak pointer, so
      // one left waiting in the outbox does not keep a stopped group alive.
      next += opts.outbox->Offer(held, next, [weak = std::weak_ptr<GroupRun>(self)] {
        if (auto r = weak.lock()) r->sched->Wake(r->id.load());
      });
    }
    return next >= held.size();
  }
  // Runs once the last sample is handed on, so the cadence counts the time spent waiting for room
  // as part of the pass. The upload time is set before held is cleared, as an empty pass must not
  // change it.
  void finishTick() {
    inTick = false;
    cadence.End(clock().MonoMillis());
    if (!held.empty()) LastUploadTime.store(clock().Now());
    held.clear();
    next = 0;
  }
  // Finishes a held pass before considering a new one. If samples remain, it returns kUntilWoken
  // and frees the worker; otherwise it goes on to the cadence, as a tick may have fallen due
  // meanwhile.
  common::Scheduler::Delay step(const std::shared_ptr<GroupRun>& self) {
    using Delay = common::Scheduler::Delay;
    std::lock_guard lk(mu);
    if (inTick) {
      if (!handOn(self)) return common::Scheduler::kUntilWoken;
      finishTick();
    }
    // A wake that comes before the next tick sleeps for the remainder instead of collecting early.
    if (int64_t wait = cadence.Until(clock().MonoMillis()); wait > 0) return Delay(wait);
    cadence.Begin();
    inTick = true;
    // Samples are stamped with wall time, while the cadence runs on the monotonic clock and is
    // unaffected by clock changes.
    held = collectPass(sec, fns, clock().NowMillis(), opts.clock);
    if (!handOn(self)) return common::Scheduler::kUntilWoken;
    finishTick();
    // The next tick may already be due, which would make the wait negative.
    return Delay(std::max<int64_t>(0, cadence.Until(clock().MonoMillis())));
  }
  // What a stop finds held goes to the outbox's spool.
  void release() {
    std::lock_guard lk(mu);
    // Samples before next are already in the outbox and would be duplicated. With 500 held and
    // next at 200, the last 300 are adopted.
    if (next < held.size()) {
      opts.outbox->Adopt(agent::sample::MetricList(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(next)),
                                                   std::make_move_iterator(held.end())));
    }
    held.clear();
    next = 0;
  }
};

std::vector<std::shared_ptr<GroupRun>> gRuns;  // guarded by gTasksMu

}  // namespace

namespace {

std::shared_ptr<GroupRun> startGroupRun(common::Scheduler& sched, int64_t sec, std::vector<Collector> fns,
                                        const CollectOptions& opts, common::Job& job) {
  if (sec < 1) sec = 60;
  // Spreads the groups that share an interval over it.
  const int64_t offset = (opts.randInt ? opts.randInt(sec) : 0) * 1000;
  common::Clock& c = opts.clock ? *opts.clock : common::DefaultClock();
  auto run = std::make_shared<GroupRun>(sec * 1000, c.MonoMillis() + offset);
  run->sec = sec;
  run->fns = std::move(fns);
  run->opts = opts;
  run->sched = &sched;
  std::lock_guard lk(run->mu);  // the first run waits until the id is known
  // The job's function owns the run and keeps it alive. With sec 60 and a drawn offset of 17, the
  // first run comes after 77000 ms.
  job = sched.Add("collect", std::chrono::milliseconds(offset + sec * 1000), [run](std::stop_token) { return run->step(run); });
  run->id = job.Id();
  return run;
}

}  // namespace

common::Job StartGroup(common::Scheduler& sched, int64_t sec, std::vector<Collector> fns, const CollectOptions& opts) {
  common::Job job;
  // The run is not recorded in gRuns, so StopCollect neither ends this job nor hands on its
  // samples; the caller owns the handle.
  startGroupRun(sched, sec, std::move(fns), opts, job);
  return job;
}

void Collect(common::Scheduler& sched, agent::delivery::Outbox& outbox, RandomInt randInt) {
  // Held across the Add so that the starter's handle is stored before the starter can append its
  // groups' handles.
  std::lock_guard lk(gTasksMu);
  gGroupJobs.push_back(sched.Add("collect", std::chrono::seconds(1), [&sched, &outbox, randInt = std::move(randInt)](std::stop_token) {
    // Checked when the starter runs, not when Collect is called. Enabling transfer later starts
    // nothing, because this job ends here.
    if (!agent::config::Config()->Transfer.Enabled) {
      logging::WARNF("[cron][Collect] transfer is disable");
      return common::Scheduler::kEnd;
    }
    std::vector<std::shared_ptr<GroupRun>> runs;
    // Sized up front, so that startGroupRun can fill each slot by reference.
    std::vector<common::Job> jobs(Mappers.size());
    for (size_t i = 0; i < Mappers.size(); ++i)
      runs.push_back(startGroupRun(sched, Mappers[i].Interval, Mappers[i].Fs, {&outbox, nullptr, randInt}, jobs[i]));
    std::lock_guard lk(gTasksMu);
    for (auto& j : jobs) gGroupJobs.push_back(std::move(j));
    for (auto& r : runs) gRuns.push_back(std::move(r));
    return common::Scheduler::kEnd;
  }));
}

void StopCollect() {
  std::vector<common::Job> jobs;
  {
    std::lock_guard lk(gTasksMu);
    // Taken out under the lock but cancelled outside it: the starter needs the same lock to store
    // its groups, and waiting for it while holding the lock would deadlock.
    jobs.swap(gGroupJobs);
  }
  // The starter job first (it is the first handle), so that it adds no group after the groups
  // are gone.
  if (!jobs.empty()) jobs.front().Cancel();
  std::vector<common::Job> groups;
  std::vector<std::shared_ptr<GroupRun>> runs;
  {
    std::lock_guard lk(gTasksMu);
    // A second swap picks up groups that the starter stored after the first one.
    groups.swap(gGroupJobs);
    runs.swap(gRuns);
  }
  jobs.clear();
  groups.clear();
  // Comes after the jobs have ended, so no pass can refill held once it has been handed over.
  for (auto& r : runs) r->release();
}

}  // namespace agent::collection
