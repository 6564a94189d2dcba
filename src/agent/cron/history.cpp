/*
 * Keeps the agent's sampled histories up to date until a stop is requested. Interface, own-process
 * and common-process samplers each get a thread that runs its list and then sleeps for a
 * configured period, while the per-second samplers run on the calling thread, so the call blocks.
 * A kernel log follower, when supplied, gets one more thread. All of them watch the same stop
 * token.
 */
#include <chrono>
#include <thread>

#include "agent/config/config.h"
#include "agent/cron/cron.h"
#include "common/thread_name.h"

namespace agent::cron {

namespace {

// Calls the samplers, then sleeps for the period read afresh (so a reload changes it).
void samplerLoop(const std::vector<void (*)()>& fns, const std::function<int64_t()>& period, std::stop_token st,
                 common::Clock& c) {
  for (;;) {
    for (auto f : fns)
      if (f) f();
    // The sleep begins after the samplers return, so a cycle lasts their run time plus the period.
    int64_t s = period();
    if (!c.SleepFor(std::chrono::seconds(s), st)) return;
  }
}

}  // namespace

void InitDataHistory(std::stop_token st, const HistorySamplers& samplers, common::Clock* clock) {
  using agent::config::Config;
  using agent::config::GlobalConfig;
  using agent::config::UpdateConfig;
  common::Clock& c = clock ? *clock : common::DefaultClock();
  std::vector<std::jthread> tasks;

  tasks.emplace_back([&c, fns = samplers.Interfaces, st] {
    common::SetThreadName("sampler.net");
    samplerLoop(fns, [] {
      // The value is tested again inside the update, so a valid interval set by another thread in
      // between is not overwritten with 60.
      if (Config()->Interval.Net < 1) UpdateConfig([](GlobalConfig& g) { if (g.Interval.Net < 1) g.Interval.Net = 60; });
      return Config()->Interval.Net;
    }, st, c);
  });
  tasks.emplace_back([&c, fns = samplers.Process, st] {
    common::SetThreadName("sampler.self");
    samplerLoop(fns, [] {
      if (Config()->Interval.Agent < 1) UpdateConfig([](GlobalConfig& g) { if (g.Interval.Agent < 1) g.Interval.Agent = 10; });
      return Config()->Interval.Agent;
    }, st, c);
  });
  tasks.emplace_back([&c, fns = samplers.CommonProcess, st] {
    common::SetThreadName("sampler.proc");
    samplerLoop(fns, [] {
      if (Config()->Transfer.Interval < 1)
        UpdateConfig([](GlobalConfig& g) { if (g.Transfer.Interval < 1) g.Transfer.Interval = 60; });
      // Half the interval, but never a busy loop for an interval of one second.
      int64_t half = Config()->Transfer.Interval / 2;
      // An interval of 60 gives 30 seconds; 1 halves to 0 and is raised to 1.
      return half < 1 ? int64_t{1} : half;
    }, st, c);
  });
  if (samplers.KernelLogFollower) {
    auto follow = samplers.KernelLogFollower;
    // Read once, so a later reload does not change the directory passed to the follower.
    std::string dir = Config()->Log.Logdir;
    tasks.emplace_back([follow, dir, st] {
      common::SetThreadName("klog");
      follow(dir, st);
    });
  }

  for (;;) {
    for (auto f : samplers.EverySecond)
      if (f) f();
    if (!c.SleepFor(std::chrono::seconds(1), st)) break;
  }
  // The sampler tasks share `st`; leaving the scope joins them.
}

}  // namespace agent::cron
