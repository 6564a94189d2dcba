// The alive signals: proves to the heartbeat service that the agent is running.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/scheduler.h"
#include "common/status.h"
#include "telvar3.pb.h"

namespace agent::heartbeat {

// Counts wrap after this many signals (one year at the default interval).
inline constexpr int64_t kAliveCountLimit = 518400;

// Adds the job that sends a liveness signal every heartbeat.alive_interval seconds (below 1: 60),
// read once at start. The first signal leaves one interval plus a random phase (0 to one interval,
// drawn once) after the start and carries count 1; later ones keep to that grid on the monotonic
// clock, so a slow signal does not push the next ones back.
common::Job StartHeartbeatAlive(common::Scheduler& sched);

// The job itself with the signal sender and the starting count injectable (tests use them to reach
// the wrap-around without half a million calls).
using AliveSender =
    std::function<common::Status(int64_t count, const std::string& ip, telvar3::HeartbeatAliveResponse& out)>;
common::Job startAlive(common::Scheduler& sched, AliveSender send, int64_t startCount);

// The outcome of the signals sent so far (epoch seconds; 0 when none).
struct AliveHealth {
  int64_t lastSuccess = 0;
  int64_t lastFailure = 0;
  std::string lastError;  // the last failed signal's error
};
AliveHealth AliveStatus();

}  // namespace agent::heartbeat
