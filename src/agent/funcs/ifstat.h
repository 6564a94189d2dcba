// Interface traffic rates from the two newest /proc/net/dev readings, taken every network interval.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/sample/metric.h"
#include "agent/funcs/reading_pair.h"
#include "agent/toolkits/sys/netdev.h"
#include "common/status.h"

namespace agent::funcs {

using IfPair = ReadingPair<sys::NetIf>;

// Differences of (newest, previous).
int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p);
// Window length in whole seconds, truncated toward zero.
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p);

using NetAccessor = int64_t (*)(const sys::NetIf&, const sys::NetIf&);

class IfHistory {
 public:
  // Reads the interfaces with the configured prefixes and pushes them.
  common::Status Update(const char* path = sys::kNetDevPath, const std::string& speedDir = sys::kNetSpeedDir);
  // Each interface's pair becomes (reading, previous newest). Interfaces never leave the table.
  void Push(const std::vector<sys::NetIf>& readings);

  // 0 without a previous reading. Caller holds the lock (or owns the object).
  int64_t NetDelta(const std::string& iface, NetAccessor acc) const;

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

}  // namespace agent::funcs
