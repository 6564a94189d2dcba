#include "agent/heartbeat/alive.h"

#include <chrono>
#include <memory>

#include "agent/config/config.h"
#include "agent/heartbeat/client.h"
#include "common/clock.h"
#include "log/logger.h"

namespace agent::heartbeat {

namespace {
constexpr const char* kResetLine = "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!";
}  // namespace

common::Job startAlive(common::Scheduler& sched, AliveSender send, int64_t startCount) {
  int64_t interval = agent::config::Config()->Heartbeat.AliveInterval;
  if (interval < 1) interval = 60;
  auto count = std::make_shared<int64_t>(startCount);
  if (*count >= kAliveCountLimit) {
    logging::INFO(kResetLine);
    *count = 0;
  }
  const common::Scheduler::Delay period = std::chrono::seconds(interval);
  return sched.Add("heartbeat", period, [period, interval, count, send = std::move(send)](std::stop_token) {
    int64_t& aliveCount = *count;
    ++aliveCount;
    telvar3::HeartbeatAliveResponse resp;
    auto s = send(aliveCount, agent::config::Config()->Ip, resp);
    if (!s.ok()) {
      logging::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", aliveCount,
                      s.message());
    } else {
      logging::INFOF("[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, duration:%d\n",
                     resp.count(), resp.timestamp(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(interval)).count());
    }
    if (aliveCount >= kAliveCountLimit) {
      logging::INFO(kResetLine);
      aliveCount = 0;
    }
    return period;
  });
}

common::Job StartHeartbeatAlive(common::Scheduler& sched) {
  return startAlive(sched, agent::heartbeat::MineHeartbeatAlive, 0);
}

}  // namespace agent::heartbeat
