/*
 * Turns successive readings of the network interfaces into per-second rates. UpdateIfStats takes a
 * reading and Push shifts it into a table holding the two newest readings per interface;
 * NetMetrics walks that table, builds the samples and sets the Prometheus gauges on the way. Both
 * work on one shared IfHistory, whose lock is exclusive while a reading is stored and shared while
 * the table is read. An interface yields samples only once two readings of it are stored.
 */
#include "agent/collectors/ifstat.h"

#include <limits>

#include "agent/config/config.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/reading_pair.h"
#include "log/logger.h"

namespace agent::collectors {

// Unsigned subtraction wraps: 100 after 300 gives 2^64 - 200. Metrics therefore takes its deltas
// through CounterDelta, which reports a counter that went back.
uint64_t NetInBytes(const host::NetIf& n, const host::NetIf& p) { return n.InBytes - p.InBytes; }
uint64_t NetOutBytes(const host::NetIf& n, const host::NetIf& p) { return n.OutBytes - p.OutBytes; }
uint64_t NetInPackages(const host::NetIf& n, const host::NetIf& p) { return n.InPackages - p.InPackages; }
uint64_t NetOutPackages(const host::NetIf& n, const host::NetIf& p) { return n.OutPackages - p.OutPackages; }
uint64_t NetInErrors(const host::NetIf& n, const host::NetIf& p) { return n.InErrors - p.InErrors; }
uint64_t NetOutErrors(const host::NetIf& n, const host::NetIf& p) { return n.OutErrors - p.OutErrors; }
uint64_t NetInDropped(const host::NetIf& n, const host::NetIf& p) { return n.InDropped - p.InDropped; }
uint64_t NetOutDropped(const host::NetIf& n, const host::NetIf& p) { return n.OutDropped - p.OutDropped; }
// The window on the monotonic clock, so a step of the wall clock does not skew the rates.
int64_t NetTS(const host::NetIf& n, const host::NetIf& p) { return n.Mono - p.Mono; }

// The interfaces are read before the lock is taken, so Metrics waits only for the short Push.
// After a failed read the next good one pairs with the last stored reading, over a longer window.
common::Status IfHistory::Update(const char* path, const std::string& speedDir) {
  std::vector<host::NetIf> readings;
  auto st = host::NetIfs(config::Config()->Collector.IfacePrefix, readings, path, speedDir);
  if (!st.ok()) {
    logging::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", st.message());
    return st;
  }
  Push(readings);
  return {};
}

void IfHistory::Push(const std::vector<host::NetIf>& readings) {
  std::unique_lock w(isLock);
  for (const auto& r : readings) {
    // try_emplace leaves an existing pair alone and tells whether the name is new. For a known
    // name the old Newest must move to Previous before r overwrites it: readings A, B, C leave the
    // pair (C, B).
    auto [it, inserted] = ifaceStatsMap.try_emplace(r.Iface);
    IfPair& p = it->second;
    if (!inserted) {
      p.Previous = std::move(p.Newest);
      p.HasPrevious = true;
    }
    p.Newest = r;
  }
}

uint64_t IfHistory::NetDelta(const std::string& iface, NetAccessor acc) const {
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end() || !it->second.HasPrevious) return 0;
  return acc(it->second.Newest, it->second.Previous);
}

std::map<std::string, IfPair> IfHistory::Get() const {
  std::shared_lock r(isLock);
  return std::map<std::string, IfPair>(ifaceStatsMap.begin(), ifaceStatsMap.end());
}

sample::MetricList IfHistory::Metrics() const {
  sample::MetricList out;
  std::shared_lock r(isLock);
  for (const auto& [name, pair] : ifaceStatsMap) {
    if (!pair.HasPrevious) continue;
    const host::NetIf& n = pair.Newest;
    const host::NetIf& p = pair.Previous;
    const int64_t ms = NetTS(n, p);
    if (ms <= 0) continue;  // no window
    uint64_t ib, ob, ip, op, ie, oe, idr, odr;
    // The chain stops at the first counter that went back and leaves the later deltas unset, so
    // they may be used only below this check.
    if (!CounterDelta(n.InBytes, p.InBytes, ib) || !CounterDelta(n.OutBytes, p.OutBytes, ob) ||
        !CounterDelta(n.InPackages, p.InPackages, ip) || !CounterDelta(n.OutPackages, p.OutPackages, op) ||
        !CounterDelta(n.InErrors, p.InErrors, ie) || !CounterDelta(n.OutErrors, p.OutErrors, oe) ||
        !CounterDelta(n.InDropped, p.InDropped, idr) || !CounterDelta(n.OutDropped, p.OutDropped, odr)) {
      // An interface re-created under the same name (or a driver's counters reset): no rate.
      logging::WARN("[funcs][NetMetrics] counters went back, no sample for this window. iface:", name);
      // The pair stays in the table, so the restarted counters become Previous at the next Push
      // and rates resume from there.
      continue;
    }
    // Rates over the real window, to the millisecond.
    const double secs = static_cast<double>(ms) / 1000;
    // The mean share of the link over the window, from the bytes of the window and the speed now.
    const double capacity = static_cast<double>(n.Speed) * 1000000;
    // Speed counts as megabits per second, and the factor 8 turns bytes into bits. With Speed
    // 1000, 125000000 bytes in 2 s are 10^9 bits, which gives 50 percent. A speed of zero or less
    // gives 0 and avoids the division.
    const double inPct = n.Speed > 0 ? 100 * (static_cast<double>(ib) * 8) / capacity / secs : 0;
    const double outPct = n.Speed > 0 ? (static_cast<double>(ob) * 8) * 100 / capacity / secs : 0;
    const double inBytes = static_cast<double>(ib) / secs;
    const double outBytes = static_cast<double>(ob) / secs;
    const std::vector<std::string> tags{"iface=" + name};
    out.push_back(sample::GaugeValue("sys.host.net.in.bytes", inBytes, tags));
    out.push_back(sample::GaugeValue("sys.host.net.out.bytes", outBytes, tags));
    out.push_back(sample::GaugeValue("sys.host.net.in.packets", static_cast<double>(ip) / secs, tags));
    out.push_back(sample::GaugeValue("sys.host.net.out.packets", static_cast<double>(op) / secs, tags));
    out.push_back(sample::GaugeValue("sys.host.net.in.errors", static_cast<double>(ie) / secs, tags));
    out.push_back(sample::GaugeValue("sys.host.net.out.errors", static_cast<double>(oe) / secs, tags));
    // Dropped counts are the window's counts, not rates.
    out.push_back(sample::GaugeValue("sys.host.net.in.dropped", static_cast<double>(idr), tags));
    out.push_back(sample::GaugeValue("sys.host.net.out.dropped", static_cast<double>(odr), tags));
    // Names with "vent" anywhere in them get no percent samples; the percent gauges below are set
    // for them all the same.
    if (name.find("vent") == std::string::npos) {
      out.push_back(sample::GaugeValue("sys.host.net.in.percent", inPct, tags));
      out.push_back(sample::GaugeValue("sys.host.net.out.percent", outPct, tags));
    }
    // Integer division drops the fraction: 7 drops against 200 packets give 3, and 1 against 300
    // gives 0.
    const uint64_t inDropPct = ip != 0 ? idr * 100 / ip : 0;
    const uint64_t outDropPct = op != 0 ? odr * 100 / op : 0;
    out.push_back(sample::GaugeValue("sys.host.net.in.dropped.percent", static_cast<double>(inDropPct), tags));
    out.push_back(sample::GaugeValue("sys.host.net.out.dropped.percent", static_cast<double>(outDropPct), tags));
    const prometheus::Labels labels{{"iface", name}};
    SetGauge(ProNetInBytes(), labels, inBytes);
    SetGauge(ProNetOutBytes(), labels, outBytes);
    SetGauge(ProNetInPercent(), labels, inPct);
    SetGauge(ProNetOutPercent(), labels, outPct);
  }
  return out;
}

// Constructed on the first call. Sampler and collector must share this object, since the pairs
// build up in it.
IfHistory& ifaceStatsHistory() {
  static IfHistory h;
  return h;
}

common::Status UpdateIfStats() { return ifaceStatsHistory().Update(); }
sample::MetricList NetMetrics() { return ifaceStatsHistory().Metrics(); }

}  // namespace agent::collectors
