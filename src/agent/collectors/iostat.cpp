/*
 * Derives disk throughput, request rates, wait time and utilisation from pairs of readings per
 * device. UpdateDiskStats reads the kernel's counters and Push files them as newest and previous;
 * IOStatsMetrics later applies the configured device lists and computes the samples and gauges
 * from each pair. DiskStatsJson shows the same table as JSON, working on a copy. The table has a
 * reader/writer lock, and a separate mutex covers the reused read buffer; Update takes that mutex
 * first and the table lock second.
 */
#include "agent/collectors/iostat.h"

#include <nlohmann/json.hpp>

#include "agent/cgroup/cgroup.h"
#include "agent/catalog/metric.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/reading_pair.h"
#include "agent/host/regexp.h"
#include "agent/host/text.h"
#include "log/logger.h"

namespace agent::collectors {

uint64_t IOReadSectors(const host::DiskStats& n, const host::DiskStats& p) { return n.ReadSectors - p.ReadSectors; }
uint64_t IOReadRequests(const host::DiskStats& n, const host::DiskStats& p) { return n.ReadRequests - p.ReadRequests; }
uint64_t IOWriteRequests(const host::DiskStats& n, const host::DiskStats& p) { return n.WriteRequests - p.WriteRequests; }
uint64_t IOWriteSectors(const host::DiskStats& n, const host::DiskStats& p) { return n.WriteSectors - p.WriteSectors; }
uint64_t IOMsecTotal(const host::DiskStats& n, const host::DiskStats& p) { return n.MsecTotal - p.MsecTotal; }
uint64_t IOReadMerged(const host::DiskStats& n, const host::DiskStats& p) { return n.ReadMerged - p.ReadMerged; }
uint64_t IOWriteMerged(const host::DiskStats& n, const host::DiskStats& p) { return n.WriteMerged - p.WriteMerged; }

// Time spent on reads and writes divided by the requests completed: 30 reads taking 120 ms and 10
// writes taking 80 ms give 200 / 40 = 5. Metrics calls this only after CounterDelta has accepted
// these counters, so no difference has wrapped.
double IOAwait(const host::DiskStats& n, const host::DiskStats& p) {
  uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return static_cast<double>((n.MsecRead - p.MsecRead) + (n.MsecWrite - p.MsecWrite)) / static_cast<double>(requests);
}

// The window on the monotonic clock: a step of the wall clock between two readings neither
// stretches nor drops it.
uint64_t TS(const host::DiskStats& n, const host::DiskStats& p) {
  // Comparing before subtracting keeps a negative span from becoming a huge unsigned one; Metrics
  // skips the device on 0.
  return n.Mono > p.Mono ? static_cast<uint64_t>(n.Mono - p.Mono) : 0;
}

namespace {
// Rounds down for negative times too, where plain division rounds toward zero: -500 gives -1, not
// 0, so it does not fall into the same second as 500.
int64_t wholeSecond(int64_t millis) { return millis >= 0 ? millis / 1000 : (millis - 999) / 1000; }
}  // namespace

common::Status DiskHistory::Update(const char* path) {
  // Held until Push returns, because Push reads buf_ by reference.
  std::lock_guard lk(readMu_);
  // The release is recorded at start; until then every line is rejected.
  auto st = host::ListDiskStats(buf_, cgroup::ReleaseVersion(), path);
  if (!st.ok()) {
    logging::ERROR("[func][UpdateDiskStats] collect disk stats failed:", st.message());
    return st;
  }
  Push(buf_);
  return {};
}

void DiskHistory::Push(const std::vector<host::DiskStats>& readings) {
  std::unique_lock w(dsLock);
  // Works out the new pair for one device; stored is its present pair, or null for a new device.
  // With a newest reading at 5100 ms, one at 5200 is dropped as the same second, while one at 6050
  // becomes Newest and 5100 becomes Previous. This test uses the wall-clock TS; the rates use
  // Mono.
  auto next = [](DiskPair* stored, const host::DiskStats& r, DiskPair& dst) {
    if (stored && wholeSecond(stored->Newest.TS) == wholeSecond(r.TS)) {
      // In a rebuild dst is a fresh entry and needs the old pair copied in; in an in-place update
      // dst is the stored pair itself.
      if (&dst != stored) dst = *stored;
      return;
    }
    if (stored) {
      dst.Previous = std::move(stored->Newest);
      dst.HasPrevious = true;
    } else {
      dst.HasPrevious = false;
      dst.Previous = {};
    }
    dst.Newest = r;
  };
  // With sda and sdb stored, a reading of sda and sdc has the same count and is merged in place,
  // leaving three entries. The next reading of two differs from three, so the table is rebuilt and
  // sdb goes.
  if (readings.size() != diskStatsMap.size()) {
    std::unordered_map<std::string, DiskPair> diskStatsMapTemp;
    diskStatsMapTemp.reserve(readings.size());
    for (const auto& r : readings) {
      auto it = diskStatsMap.find(r.Device);
      DiskPair& dst = diskStatsMapTemp[r.Device];
      next(it == diskStatsMap.end() ? nullptr : &it->second, r, dst);
    }
    // The new table is swapped in whole under the exclusive lock; the old one, whose readings were
    // partly moved out, is discarded.
    diskStatsMap.swap(diskStatsMapTemp);
    return;
  }
  for (const auto& r : readings) {
    auto it = diskStatsMap.find(r.Device);
    if (it == diskStatsMap.end()) {
      // Same count but a new device: it joins; the vanished one goes at the next rebuild.
      next(nullptr, r, diskStatsMap[r.Device]);
    } else {
      next(&it->second, r, it->second);
    }
  }
}

uint64_t DiskHistory::IODelta(const std::string& device, IOAccessor acc) const {
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second.HasPrevious) return 0;
  return acc(it->second.Newest, it->second.Previous);
}

std::map<std::string, DiskPair> DiskHistory::Get() const {
  std::shared_lock r(dsLock);
  return std::map<std::string, DiskPair>(diskStatsMap.begin(), diskStatsMap.end());
}

sample::MetricList DiskHistory::Metrics(const config::BlackWhiteList& deviceName) const {
  sample::MetricList out;
  std::shared_lock r(dsLock);
  for (const auto& [name, pair] : diskStatsMap) {
    // Both checks must pass for a device to be reported. Selection happens here and not in Push,
    // so the table also holds devices that are not reported.
    if (!host::CheckRegexpList(name, deviceName.WhiteList, true) ||
        !host::CheckRegexpList(name, deviceName.Blacklist, false))
      continue;
    if (!pair.HasPrevious) continue;
    const host::DiskStats& n = pair.Newest;
    const host::DiskStats& p = pair.Previous;
    const uint64_t d = TS(n, p);
    if (d == 0) continue;  // no window
    uint64_t rs, ws, use, rr, wr, rm, wm, msr, msw;
    if (!CounterDelta(n.ReadSectors, p.ReadSectors, rs) || !CounterDelta(n.WriteSectors, p.WriteSectors, ws) ||
        !CounterDelta(n.MsecTotal, p.MsecTotal, use) || !CounterDelta(n.ReadRequests, p.ReadRequests, rr) ||
        !CounterDelta(n.WriteRequests, p.WriteRequests, wr) || !CounterDelta(n.ReadMerged, p.ReadMerged, rm) ||
        !CounterDelta(n.WriteMerged, p.WriteMerged, wm) || !CounterDelta(n.MsecRead, p.MsecRead, msr) ||
        !CounterDelta(n.MsecWrite, p.MsecWrite, msw)) {
      // A device re-created under the same name: its counters restarted, this window has no rate.
      logging::WARN("[funcs][IOStatsMetrics] counters went back, no sample for this window. device:", name);
      continue;
    }
    // Rates over the real window, to the millisecond.
    const double secs = static_cast<double>(d) / 1000;
    const std::vector<std::string> tags{"device=" + name};
    // The kernel counts sectors of 512 bytes whatever the device's own sector size: 2048 sectors
    // in 2 s are 524288 bytes per second.
    const double readBytes = static_cast<double>(rs) * 512 / secs;
    const double writeBytes = static_cast<double>(ws) * 512 / secs;
    out.push_back(sample::GaugeValue(catalog::DiskIoRead.Name, readBytes, tags));
    out.push_back(sample::GaugeValue(catalog::DiskIoWrite.Name, writeBytes, tags));
    out.push_back(sample::GaugeValue(catalog::DiskIoReadReq.Name, static_cast<double>(rr) / secs, tags));
    out.push_back(sample::GaugeValue(catalog::DiskIoWriteReq.Name, static_cast<double>(wr) / secs, tags));
    // Milliseconds per completed request: a figure of the window, not a rate.
    out.push_back(sample::GaugeValue(catalog::DiskIoWait.Name, IOAwait(n, p), tags));
    out.push_back(sample::GaugeValue(catalog::DiskIoRrqm.Name, static_cast<double>(rm) / secs, tags));
    out.push_back(sample::GaugeValue(catalog::DiskIoWrqm.Name, static_cast<double>(wm) / secs, tags));
    // Busy time and window are both in milliseconds: 250 busy out of 1000 is 25 percent. A busy
    // time above the window, such as 1004 out of 1000, is capped at 100.
    const double util = use > d ? 100 : 100 * static_cast<double>(use) / static_cast<double>(d);
    const prometheus::Labels labels{{"device", name}};
    // The two request gauges take the window's counts, while the samples above are per second: 50
    // reads in 2 s set the gauge to 50 and the sample to 25.
    SetGauge(ProIoReadRequests(), labels, static_cast<double>(rr));
    SetGauge(ProIoWriteRequests(), labels, static_cast<double>(wr));
    SetGauge(ProIoUtil(), labels, util);
    SetGauge(ProIoReadBytes(), labels, readBytes);
    SetGauge(ProIoWriteBytes(), labels, writeBytes);
    out.push_back(sample::GaugeValue(catalog::DiskIoUtil.Name, util, tags));
  }
  return out;
}

DiskHistory& diskStatsHistory() {
  static DiskHistory h;
  return h;
}

common::Status UpdateDiskStats() { return diskStatsHistory().Update(); }
std::map<std::string, DiskPair> GetDiskStats() { return diskStatsHistory().Get(); }

namespace {
// ordered_json writes the keys in the order they are assigned here, so moving a line changes the
// output.
nlohmann::ordered_json diskJson(const host::DiskStats& d) {
  nlohmann::ordered_json j;
  j["Major"] = d.Major;
  j["Minor"] = d.Minor;
  j["Device"] = d.Device;
  j["ReadRequests"] = d.ReadRequests;
  j["ReadMerged"] = d.ReadMerged;
  j["ReadSectors"] = d.ReadSectors;
  j["MsecRead"] = d.MsecRead;
  j["WriteRequests"] = d.WriteRequests;
  j["WriteMerged"] = d.WriteMerged;
  j["WriteSectors"] = d.WriteSectors;
  j["MsecWrite"] = d.MsecWrite;
  j["IosInProgress"] = d.IosInProgress;
  j["MsecTotal"] = d.MsecTotal;
  j["MsecWeightedTotal"] = d.MsecWeightedTotal;
  j["TS"] = host::Rfc3339Millis(d.TS);
  return j;
}
}  // namespace

std::string DiskStatsJson() {
  // Starting from an explicit object makes an empty table print as {} and not as null.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [name, p] : GetDiskStats())
    obj[name] = nlohmann::ordered_json::array({diskJson(p.Newest), p.HasPrevious ? diskJson(p.Previous) : nullptr});
  return obj.dump();
}

sample::MetricList IOStatsMetrics() {
  auto cfg = config::Config();
  return diskStatsHistory().Metrics(cfg->Collector.DiskStats.DeviceName);
}

}  // namespace agent::collectors
