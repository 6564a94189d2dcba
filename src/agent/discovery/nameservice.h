// Fetching service instances from ZooKeeper into the name container, with or without a watch.
#pragma once

#include <chrono>
#include <map>
#include <stop_token>
#include <string>

#include "common/status.h"
#include "agent/discovery/container.h"
#include "agent/discovery/zk/zk.h"

namespace agent::discovery {

// Decodes a node's data as a NameNodeContent; the error text names what is wrong.
common::Status DecodeNameNode(const std::string& data, NameNodeContent& out);

// Reads the children of `path` into `c` under `shortName` and watches them: a change of the
// children re-fetches (and re-arms) from a background watcher chain, one chain per short name.
// When ZooKeeper cannot be reached the error is returned at once and the chain keeps trying to
// connect in the background, so callers never wait longer than zk::ConnectWait().
common::Status FetchZkName(NameContainer& c, const std::string& connStr, const std::string& shortName,
                           const std::string& path);
// The same read without a watch.
common::Status FetchZkListName(NameContainer& c, const std::string& connStr, const std::string& shortName,
                               const std::string& path);

// FetchZkName / FetchZkListName on the process-wide container for every short name of the map.
void InitNameService(const std::string& connStr, const std::map<std::string, std::string>& names);
void InitListNameService(const std::string& connStr, const std::map<std::string, std::string>& names);

// Stops every watcher chain and waits for them to end (clean stop, tests).
void StopWatchers();
// Number of watcher chains running (diagnostics, tests).
size_t WatcherCount();

// Back-off of reConnect: waits random in 0-1, 0-2, 0-3 ... seconds, growing without bound.
class SleepController {
 public:
  // Sleeps through the process clock; false when `st` asked to stop.
  bool Sleep(std::stop_token st = {});
  int count = 1;
  std::chrono::nanoseconds interval{1};
};

// A pooled connection for the connect string; retries with SleepController until it has one.
// Returns null only when `st` asks to stop.
zk::ZkConnPtr reConnect(const std::string& connStr, std::stop_token st = {});

}  // namespace agent::discovery
