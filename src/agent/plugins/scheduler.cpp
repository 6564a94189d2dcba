#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "agent/plugins/plugin.h"
#include "common/clock.h"
#include "common/scheduler.h"
#include "common/random.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::plugins {

namespace {
std::mutex gSpawnMu;
SpawnFn gSpawn;
}  // namespace

void SetSpawn(SpawnFn spawn) {
  std::lock_guard lk(gSpawnMu);
  gSpawn = std::move(spawn);
}

PluginScheduler::PluginScheduler(PluginItem plugin, RunFn run)
    : Plugin(std::move(plugin)), run_(run ? std::move(run) : RunFn(PluginRun)) {}

PluginScheduler::~PluginScheduler() {
  Stop();
  if (task_.joinable()) task_.join();
}

bool PluginScheduler::Schedule() {
  if (task_.joinable()) return true;
  SpawnFn spawn;
  {
    std::lock_guard lk(gSpawnMu);
    spawn = gSpawn;
  }
  std::function<void()> body = [this, st = stop_.get_token()] {
    common::SetThreadName("plugin");
    loop(st);
  };
  try {
    task_ = spawn ? spawn(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception& e) {
    // A process or memory limit: the plugin does not run for now. The policy apply leaves it out of
    // the registry and tries it again at its next apply, rather than ending the agent.
    logging::ERRORF("[plugins][Schedule] script: %s , cannot start its thread: %s\n", Plugin.scriptname(), e.what());
    return false;
  }
  return true;
}

void PluginScheduler::Stop() { stop_.request_stop(); }

void PluginScheduler::loop(std::stop_token st) {
  const int64_t freq = Plugin.frequency();
  if (freq < 1) {
    // No period to tick on and no range to draw an offset from.
    logging::ERRORF("[plugins][Schedule] srcipt: %s , frequency %d is below 1 second, not scheduled\n",
                    Plugin.scriptname(), freq);
    return;
  }
  // Periods beyond a century only matter for keeping the millisecond arithmetic in range.
  constexpr int64_t kMaxPeriodSeconds = int64_t{100} * 366 * 24 * 3600;
  const int64_t offset = common::RandInt(std::min(freq, kMaxPeriodSeconds));
  logging::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", Plugin.scriptname(), offset);
  if (!common::DefaultClock().SleepFor(std::chrono::seconds(offset), st)) return;

  // Ticks on the monotonic clock (a step of the wall clock neither delays nor hurries a run); ticks
  // that fall due during a run collapse into one, which runs at once.
  common::Clock& clock = common::DefaultClock();
  common::Cadence cadence(std::min(freq, kMaxPeriodSeconds) * 1000, clock.MonoMillis());
  for (;;) {
    const int64_t wait = cadence.Until(clock.MonoMillis());
    if (wait > 0) {
      if (!clock.SleepFor(std::chrono::milliseconds(wait), st)) return;
      continue;
    }
    if (st.stop_requested()) return;
    cadence.Begin();
    run_(Plugin);
    cadence.End(clock.MonoMillis());
  }
}

}  // namespace agent::plugins
