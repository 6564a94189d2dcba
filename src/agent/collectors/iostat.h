// Disk I/O rates from the two newest /proc/diskstats readings per device, taken once a second.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/config/config.h"
#include "agent/sample/metric.h"
#include "agent/collectors/reading_pair.h"
#include "agent/host/diskstats.h"
#include "common/status.h"

namespace agent::collectors {

using DiskPair = ReadingPair<host::DiskStats>;

// Differences of (newest, previous), modulo 2^64.
uint64_t IOReadSectors(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOReadRequests(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOWriteRequests(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOWriteSectors(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOMsecTotal(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOReadMerged(const host::DiskStats& n, const host::DiskStats& p);
uint64_t IOWriteMerged(const host::DiskStats& n, const host::DiskStats& p);
// Milliseconds per completed request over the window, fraction kept; 0 without requests.
double IOAwait(const host::DiskStats& n, const host::DiskStats& p);
// Window length in whole milliseconds on the monotonic clock; 0 when it did not move forward.
uint64_t TS(const host::DiskStats& n, const host::DiskStats& p);

using IOAccessor = uint64_t (*)(const host::DiskStats&, const host::DiskStats&);

class DiskHistory {
 public:
  // Reads the file and pushes the reading; a failed read leaves the table unchanged.
  common::Status Update(const char* path = host::kDiskStatsPath);
  // A device read again within the same whole second keeps its pair. When the number of devices
  // changes the table is rebuilt from this reading, dropping devices that vanished.
  void Push(const std::vector<host::DiskStats>& readings);

  // 0 when the device has no previous reading. Caller holds the lock (or owns the object).
  uint64_t IODelta(const std::string& device, IOAccessor acc) const;

  // Copy of the table, sorted by device name.
  std::map<std::string, DiskPair> Get() const;

  // The collector body with the given device selection.
  sample::MetricList Metrics(const config::BlackWhiteList& deviceName) const;

 private:
  mutable std::shared_mutex dsLock;
  std::unordered_map<std::string, DiskPair> diskStatsMap;
  std::mutex readMu_;  // guards buf_, the reused reading storage
  std::vector<host::DiskStats> buf_;
};

DiskHistory& diskStatsHistory();

// Sampler, once a second right after UpdateCpuStat (the caller ignores the error).
common::Status UpdateDiskStats();
// Debug view of the table (a copy).
std::map<std::string, DiskPair> GetDiskStats();
// JSON object: device name to [newest, previous] (null for an absent element).
std::string DiskStatsJson();

// Collector of the disk I/O group.
sample::MetricList IOStatsMetrics();

}  // namespace agent::collectors
