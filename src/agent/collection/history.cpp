#include <chrono>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/collection/collection.h"

namespace agent::collection {

namespace {

// A sampler job: calls the samplers, then waits for the period read afresh (so a reload changes it).
common::Scheduler::Step samplerStep(std::vector<void (*)()> fns, std::function<int64_t()> period) {
  return [fns = std::move(fns), period = std::move(period)](std::stop_token) -> common::Scheduler::Delay {
    for (auto f : fns)
      if (f) f();
    return std::chrono::seconds(period());
  };
}

std::mutex gFollowMu;
std::vector<common::Job> gSamplerJobs;  // guarded by gFollowMu

}  // namespace

void StartHistory(common::Scheduler& sched, const HistorySamplers& samplers) {
  using agent::config::Config;
  using agent::config::GlobalConfig;
  using agent::config::UpdateConfig;

  std::vector<common::Job> jobs;
  jobs.push_back(sched.Add("sampler.net", {}, samplerStep(samplers.Interfaces, [] {
    if (Config()->Interval.Net < 1) UpdateConfig([](GlobalConfig& g) { if (g.Interval.Net < 1) g.Interval.Net = 60; });
    return Config()->Interval.Net;
  })));
  jobs.push_back(sched.Add("sampler.self", {}, samplerStep(samplers.Process, [] {
    if (Config()->Interval.Agent < 1) UpdateConfig([](GlobalConfig& g) { if (g.Interval.Agent < 1) g.Interval.Agent = 10; });
    return Config()->Interval.Agent;
  })));
  jobs.push_back(sched.Add("sampler.proc", {}, samplerStep(samplers.CommonProcess, [] {
    if (Config()->Transfer.Interval < 1)
      UpdateConfig([](GlobalConfig& g) { if (g.Transfer.Interval < 1) g.Transfer.Interval = 60; });
    // Half the interval, but never a busy loop for an interval of one second.
    int64_t half = Config()->Transfer.Interval / 2;
    return half < 1 ? int64_t{1} : half;
  })));
  // Two counter files read every second: quick enough for the timing thread itself.
  jobs.push_back(sched.Add("sampler", {}, samplerStep(samplers.EverySecond, [] { return int64_t{1}; }),
                           common::Scheduler::Run::Inline));
  // The follower waits on file events, not on time: a worker runs it when its descriptor is readable.
  if (samplers.KernelLogFollower)
    jobs.push_back(sched.Add("klog", {}, samplers.KernelLogFollower(Config()->Log.Logdir)));
  std::lock_guard lk(gFollowMu);
  for (auto& j : jobs) gSamplerJobs.push_back(std::move(j));
}

void StopHistory() {
  std::vector<common::Job> jobs;
  {
    std::lock_guard lk(gFollowMu);
    jobs.swap(gSamplerJobs);
  }
  // Leaving the scope ends the jobs, waiting for runs in progress.
}

}  // namespace agent::collection
