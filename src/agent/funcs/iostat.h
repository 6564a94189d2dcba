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
#include "agent/funcs/reading_pair.h"
#include "agent/toolkits/sys/diskstats.h"
#include "common/status.h"

namespace agent::funcs {

using DiskPair = ReadingPair<sys::DiskStats>;

// Differences of (newest, previous), modulo 2^64.
uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p);
// Milliseconds per completed request over the window; 0 without requests.
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p);
// Window length in whole milliseconds on the monotonic clock; 0 when it did not move forward.
uint64_t TS(const sys::DiskStats& n, const sys::DiskStats& p);

using IOAccessor = uint64_t (*)(const sys::DiskStats&, const sys::DiskStats&);

class DiskHistory {
 public:
  // Reads the file and pushes the reading; a failed read leaves the table unchanged.
  common::Status Update(const char* path = sys::kDiskStatsPath);
  // A device read again within the same whole second keeps its pair. When the number of devices
  // changes the table is rebuilt from this reading, dropping devices that vanished.
  void Push(const std::vector<sys::DiskStats>& readings);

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
  std::vector<sys::DiskStats> buf_;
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

}  // namespace agent::funcs
