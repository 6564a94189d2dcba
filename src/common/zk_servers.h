// The `zk` connect string: "host[:port],host[:port]...[/chroot]". One reading of it for the
// ZooKeeper client and for everything else that dials the servers (the local address lookup).
#pragma once

#include <string>
#include <vector>

namespace common {

inline constexpr const char* kZkDefaultPort = "2181";

struct ZkServers {
  std::vector<std::string> hostports;  // "host:port", the default port added where missing
  std::string chroot;                  // "/a/b" from the last entry, or empty
};

// Splits the connect string at every ","; the last entry may end in a chroot path. Every entry
// needs a host, and a port from 1 to 65535 when it has one. False when an entry is not usable.
bool ParseZkServers(const std::string& connect, ZkServers& out);

}  // namespace common
