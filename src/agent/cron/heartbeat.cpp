/*
 * Sends a numbered alive signal after each interval until asked to stop, logging a failed send and
 * carrying on with the next.
 */
#include "agent/cron/heartbeat.h"

#include <chrono>

#include "agent/config/config.h"
#include "agent/grpc/hbs.h"
#include "common/clock.h"
#include "log/logger.h"

namespace agent::cron {

void aliveLoop(std::stop_token st, const AliveSender& send, int64_t startCount) {
  // Read once, so a changed interval needs a restart of the loop, whereas the address is read
  // afresh for each send.
  int64_t interval = agent::config::Config()->Heartbeat.AliveInterval;
  if (interval < 1) interval = 60;
  int64_t aliveCount = startCount;
  for (;;) {
    // The limit itself is still sent; the next signal is then number 1.
    if (aliveCount >= kAliveCountLimit) {
      logging::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    if (!common::SleepSeconds(interval, st)) return;
    // Counted before sending, so a failed signal uses up its number.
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
  }
}

void UpdateHeartbeatAlive(std::stop_token st) {
  aliveLoop(st, agent::rpc::MineHeartbeatAlive, 0);
}

}  // namespace agent::cron
