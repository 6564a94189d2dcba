// The agent's service short names: registration, first fetch and periodic refresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/scheduler.h"

namespace agent::discovery {

inline constexpr int64_t kRefreshSeconds = 300;

// Registers "heartbeatns" (heartbeat.ns), "transferns" (transfer.ns) and, when transfer.gray is
// set, "transfergray" (transfer.gray); fetches each once with a watch from `zk` and starts the
// refresh job on `sched` (every 300 s, with the `zk` current at that moment). Returns after at most
// one bounded connection wait when ZooKeeper is unreachable; watcher chains keep trying.
void InitNameService(common::Scheduler& sched);

// Stops the refresh task and the watcher chains and waits for them. Safe to call more than once.
void StopNameService();

// The registration map of the last InitNameService (short name to service node path).
std::map<std::string, std::string> RegisteredNames();

}  // namespace agent::discovery
