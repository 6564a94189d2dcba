// Interface traffic rates from the two newest /proc/net/dev readings, taken every network interval.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/sample/metric.h"
#include "agent/collectors/reading_pair.h"
#include "agent/host/netdev.h"
#include "common/status.h"

namespace agent::collectors {

using IfPair = ReadingPair<host::NetIf>;

// Differences of (newest, previous), modulo 2^64.
uint64_t NetInBytes(const host::NetIf& n, const host::NetIf& p);
uint64_t NetOutBytes(const host::NetIf& n, const host::NetIf& p);
uint64_t NetInPackages(const host::NetIf& n, const host::NetIf& p);
uint64_t NetOutPackages(const host::NetIf& n, const host::NetIf& p);
uint64_t NetInErrors(const host::NetIf& n, const host::NetIf& p);
uint64_t NetOutErrors(const host::NetIf& n, const host::NetIf& p);
uint64_t NetInDropped(const host::NetIf& n, const host::NetIf& p);
uint64_t NetOutDropped(const host::NetIf& n, const host::NetIf& p);
// Window length in milliseconds on the monotonic clock (negative when it went back).
int64_t NetTS(const host::NetIf& n, const host::NetIf& p);

using NetAccessor = uint64_t (*)(const host::NetIf&, const host::NetIf&);

class IfHistory {
 public:
  // Reads the interfaces with the configured prefixes and pushes them.
  common::Status Update(const char* path = host::kNetDevPath, const std::string& speedDir = host::kNetSpeedDir);
  // Each interface's pair becomes (reading, previous newest). Interfaces never leave the table.
  void Push(const std::vector<host::NetIf>& readings);

  // 0 without a previous reading. Caller holds the lock (or owns the object).
  uint64_t NetDelta(const std::string& iface, NetAccessor acc) const;

  std::map<std::string, IfPair> Get() const;

  // The collector body.
  sample::MetricList Metrics() const;

 private:
  mutable std::shared_mutex isLock;
  std::unordered_map<std::string, IfPair> ifaceStatsMap;
};

IfHistory& ifaceStatsHistory();

// Sampler, every interval.net seconds (the caller ignores the error).
common::Status UpdateIfStats();

// Collector of the network group.
sample::MetricList NetMetrics();

}  // namespace agent::collectors
