#include <algorithm>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "agent/collection/collection.h"
#include "agent/delivery/outbox.h"
#include "common/random.h"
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
common::Scheduler* gScheduler = nullptr;
std::vector<common::Scheduler::JobId> gGroupJobs;
}  // namespace

void BuildMappers() {
  auto cfg = agent::config::Config();
  const int64_t transfer = orSixty(cfg->Transfer.Interval);
  const auto& iv = cfg->Interval;
  const int64_t intervals[15] = {
      transfer,            orSixty(iv.DiskIo), transfer, orSixty(iv.Load), orSixty(iv.Mem),
      orSixty(iv.Cpu),     orSixty(iv.Net),    transfer, orSixty(iv.Agent), transfer,
      transfer,            transfer,           transfer, transfer,          transfer,
  };
  auto table = collectorTable();
  table.resize(15);
  Mappers.clear();
  for (size_t i = 0; i < 15; ++i) Mappers.push_back(FuncsAndInterval{table[i], intervals[i]});
}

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

agent::sample::MetricList collectPass(int64_t sec, const std::vector<Collector>& fns, int64_t tMillis,
                                      common::Clock* clock) {
  agent::sample::MetricList all;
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
  BuiltInProcessNum.fetch_add(static_cast<int64_t>(all.size()));
  updateBuildInLatency(tMillis, clock);
  const std::string ip = agent::config::Config()->Ip;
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
      next += opts.outbox->Offer(held, next, [weak = std::weak_ptr<GroupRun>(self)] {
        if (auto r = weak.lock()) r->sched->Wake(r->id.load());
      });
    }
    return next >= held.size();
  }
  void finishTick() {
    inTick = false;
    cadence.End(clock().MonoMillis());
    if (!held.empty()) LastUploadTime.store(clock().Now());
    held.clear();
    next = 0;
  }
  int64_t step(const std::shared_ptr<GroupRun>& self) {
    std::lock_guard lk(mu);
    if (inTick) {
      if (!handOn(self)) return common::Scheduler::kUntilWoken;
      finishTick();
    }
    if (int64_t wait = cadence.Until(clock().MonoMillis()); wait > 0) return wait;
    cadence.Begin();
    inTick = true;
    held = collectPass(sec, fns, clock().NowMillis(), opts.clock);
    if (!handOn(self)) return common::Scheduler::kUntilWoken;
    finishTick();
    return std::max<int64_t>(0, cadence.Until(clock().MonoMillis()));
  }
  // What a stop finds held goes to the outbox's spool.
  void release() {
    std::lock_guard lk(mu);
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
                                        const CollectOptions& opts) {
  if (sec < 1) sec = 60;
  // Spreads the groups that share an interval over it.
  const int64_t offset = common::RandInt(sec) * 1000;
  common::Clock& c = opts.clock ? *opts.clock : common::DefaultClock();
  auto run = std::make_shared<GroupRun>(sec * 1000, c.MonoMillis() + offset);
  run->sec = sec;
  run->fns = std::move(fns);
  run->opts = opts;
  run->sched = &sched;
  std::lock_guard lk(run->mu);  // the first run waits until the id is known
  run->id = sched.Add("collect", offset + sec * 1000, [run](std::stop_token) { return run->step(run); });
  return run;
}

}  // namespace

common::Scheduler::JobId StartGroup(common::Scheduler& sched, int64_t sec, std::vector<Collector> fns,
                                    const CollectOptions& opts) {
  return startGroupRun(sched, sec, std::move(fns), opts)->id.load();
}

void Collect(common::Scheduler& sched, agent::delivery::Outbox& outbox) {
  std::lock_guard lk(gTasksMu);
  gScheduler = &sched;
  gGroupJobs.push_back(sched.Add("collect", 1000, [&sched, &outbox](std::stop_token) -> int64_t {
    if (!agent::config::Config()->Transfer.Enabled) {
      logging::WARNF("[cron][Collect] transfer is disable");
      return -1;
    }
    std::vector<std::shared_ptr<GroupRun>> runs;
    for (const auto& g : Mappers) runs.push_back(startGroupRun(sched, g.Interval, g.Fs, {&outbox, nullptr}));
    std::lock_guard lk(gTasksMu);
    for (auto& r : runs) {
      gGroupJobs.push_back(r->id.load());
      gRuns.push_back(std::move(r));
    }
    return -1;
  }));
}

void StopCollect() {
  std::vector<common::Scheduler::JobId> jobs;
  common::Scheduler* sched = nullptr;
  {
    std::lock_guard lk(gTasksMu);
    jobs.swap(gGroupJobs);
    sched = gScheduler;
  }
  if (!sched) return;
  // The starter job first, so that it adds no group after the groups are gone.
  for (auto id : jobs) sched->Cancel(id);
  std::vector<common::Scheduler::JobId> groups;
  std::vector<std::shared_ptr<GroupRun>> runs;
  {
    std::lock_guard lk(gTasksMu);
    groups.swap(gGroupJobs);
    runs.swap(gRuns);
  }
  for (auto id : groups) sched->Cancel(id);
  for (auto& r : runs) r->release();
}

}  // namespace agent::collection
