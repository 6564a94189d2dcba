/*
 * Runs the periodic liveness signal and remembers how the latest ones went. Each tick raises a
 * count, passes it with the configured IP to the sender, and stores the outcome in one
 * mutex-guarded record, which AliveStatus copies out for readers.
 */
#include "agent/heartbeat/alive.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "agent/heartbeat/client.h"
#include "common/clock.h"
#include "log/logger.h"

namespace agent::heartbeat {

namespace {
constexpr const char* kResetLine = "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!";

struct Health {
  std::mutex mu;
  AliveHealth h;
};
Health& health() {
  // Never deleted, so no static destructor can take the mutex away from a late reader.
  static auto* h = new Health();  // read by HTTP handlers until the process ends
  return *h;
}

// A success leaves lastFailure and lastError in place, so lastError may describe an outage that is
// over; compare the two times to tell.
void noteSignal(const common::Status& s) {
  const int64_t now = common::DefaultClock().Now();
  std::lock_guard lk(health().mu);
  if (s.ok()) {
    health().h.lastSuccess = now;
  } else {
    health().h.lastFailure = now;
    health().h.lastError = s.message();
  }
}
}  // namespace

AliveHealth AliveStatus() {
  std::lock_guard lk(health().mu);
  return health().h;
}

common::Job startAlive(common::Scheduler& sched, AliveSender send, int64_t startCount) {
  int64_t interval = agent::config::Config()->Heartbeat.AliveInterval;
  if (interval < 1) interval = 60;
  // The callback is not mutable, so the count it advances lives behind a pointer.
  auto count = std::make_shared<int64_t>(startCount);
  if (*count >= kAliveCountLimit) {
    logging::INFO(kResetLine);
    *count = 0;
  }
  const common::Scheduler::Delay period = std::chrono::seconds(interval);
  // A phase of its own within the interval, and the interval kept on the monotonic clock whatever a
  // signal takes: heartbeats of agents started together spread over the interval and stay spread.
  return common::AddTicker(sched, "heartbeat", period, common::RandomPhase(period), nullptr,
                           [interval, count, send = std::move(send)](std::stop_token) {
    int64_t& aliveCount = *count;
    // Raised before the send and kept on failure: failed signals use up numbers too.
    ++aliveCount;
    telvar3::HeartbeatAliveResponse resp;
    auto s = send(aliveCount, agent::config::Config()->Ip, resp);
    noteSignal(s);
    if (!s.ok()) {
      logging::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", aliveCount,
                      s.message());
    } else {
      logging::INFOF("[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, duration:%d\n",
                     resp.count(), resp.timestamp(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(interval)).count());
    }
    // Checked after the send, so the signal numbered 518400 still goes out and the next one
    // carries 1.
    if (aliveCount >= kAliveCountLimit) {
      logging::INFO(kResetLine);
      aliveCount = 0;
    }
  });
}

common::Job StartHeartbeatAlive(common::Scheduler& sched) {
  return startAlive(sched, agent::heartbeat::MineHeartbeatAlive, 0);
}

}  // namespace agent::heartbeat
