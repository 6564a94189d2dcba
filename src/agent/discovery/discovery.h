// The agent's service short names: registration, first fetch and periodic refresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/scheduler.h"
#include "common/status.h"

namespace agent::discovery {

inline constexpr int64_t kRefreshSeconds = 300;

// Registers "heartbeatns" (heartbeat.ns), "transferns" (transfer.ns) and, when transfer.gray is
// set, "transfergray" (transfer.gray); fetches each once with a watch from `zk` and starts the
// refresh job on `sched` (every 300 s, with the `zk` current at that moment). Returns after at most
// one bounded connection wait when ZooKeeper is unreachable; watcher chains keep trying.
void InitNameService(common::Scheduler& sched);

// Points the name service at another ensemble (`zk`) or another transfer node (`transfer.ns`)
// at once, for the run-time setters of the HTTP API. First checks that the ensemble answers and,
// when the transfer address comes from it, that the node exists there; then sets both keys in
// the record and registers and watches every short name again (as InitNameService). On failure
// nothing changes and the error says why; so too before InitNameService or after StopNameService.
common::Status Repoint(const std::string& zk, const std::string& transferNs);

// Stops the refresh task and the watcher chains and waits for them. Safe to call more than once.
void StopNameService();

// The registration map of the last InitNameService (short name to service node path).
std::map<std::string, std::string> RegisteredNames();

}  // namespace agent::discovery
