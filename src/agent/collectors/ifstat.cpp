/*
 * Keeps the two newest readings of each network interface and derives traffic, error and drop
 * figures from their difference. The sampler path reads the interfaces and pushes them into a
 * process-wide table; the collector path walks that table, emits samples and updates the
 * Prometheus gauges. A shared mutex separates the two: a push takes it exclusively, readers take
 * it shared. Two pushes at least a second apart are needed before an interface yields a rate.
 */
#include "agent/collectors/ifstat.h"

#include <limits>

#include "agent/config/config.h"
#include "agent/collectors/gauges.h"
#include "log/logger.h"

namespace agent::collectors {

namespace {
// Counter differences wrap like 64-bit counters instead of overflowing.
int64_t sub(int64_t a, int64_t b) {
  // The subtraction is done unsigned because signed overflow is undefined behaviour. A counter
  // that restarts, say from 1000 to 200, comes out as -800.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// Multiplies in unsigned arithmetic for the same reason as sub: a huge count wraps rather than
// being undefined.
int64_t mul100(int64_t a) { return static_cast<int64_t>(static_cast<uint64_t>(a) * 100u); }
int64_t div(int64_t a, int64_t b) {
  // The smallest int64_t divided by -1 does not fit the type and may trap, so that case is negated
  // in unsigned arithmetic. A zero divisor is not handled here; callers test for it first.
  if (b == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
  return a / b;
}
}  // namespace

int64_t NetInBytes(const host::NetIf& n, const host::NetIf& p) { return sub(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const host::NetIf& n, const host::NetIf& p) { return sub(n.OutBytes, p.OutBytes); }
int64_t NetInPackages(const host::NetIf& n, const host::NetIf& p) { return sub(n.InPackages, p.InPackages); }
int64_t NetOutPackages(const host::NetIf& n, const host::NetIf& p) { return sub(n.OutPackages, p.OutPackages); }
int64_t NetInErrors(const host::NetIf& n, const host::NetIf& p) { return sub(n.InErrors, p.InErrors); }
int64_t NetOutErrors(const host::NetIf& n, const host::NetIf& p) { return sub(n.OutErrors, p.OutErrors); }
int64_t NetInDropped(const host::NetIf& n, const host::NetIf& p) { return sub(n.InDropped, p.InDropped); }
int64_t NetOutDropped(const host::NetIf& n, const host::NetIf& p) { return sub(n.OutDropped, p.OutDropped); }
// The window on the monotonic clock, so a step of the wall clock does not skew the rates.
int64_t NetTS(const host::NetIf& n, const host::NetIf& p) { return sub(n.Mono, p.Mono) / 1000; }

common::Status IfHistory::Update(const char* path, const std::string& speedDir) {
  std::vector<host::NetIf> readings;
  // The files are read into a local vector before any lock is taken, so slow file access does not
  // hold up readers of the table. On failure nothing is pushed and the stored pairs stay as they
  // were.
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
    // try_emplace does the lookup and the insertion in one step; inserted tells a first sighting,
    // which has no previous reading, from a known interface.
    auto [it, inserted] = ifaceStatsMap.try_emplace(r.Iface);
    IfPair& p = it->second;
    if (!inserted) {
      // The old newest reading has to move to Previous before Newest is overwritten below, or both
      // halves would describe the same moment.
      p.Previous = std::move(p.Newest);
      p.HasPrevious = true;
    }
    p.Newest = r;
  }
}

int64_t IfHistory::NetDelta(const std::string& iface, NetAccessor acc) const {
  // Takes no lock itself because Metrics calls it while holding isLock, and a std::shared_mutex
  // must not be locked again by a thread that already owns it.
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end() || !it->second.HasPrevious) return 0;
  return acc(it->second.Newest, it->second.Previous);
}

std::map<std::string, IfPair> IfHistory::Get() const {
  std::shared_lock r(isLock);
  // The copy is made under the lock and sorted by interface name, so the caller can use it without
  // further locking.
  return std::map<std::string, IfPair>(ifaceStatsMap.begin(), ifaceStatsMap.end());
}

sample::MetricList IfHistory::Metrics() const {
  sample::MetricList out;
  // Held for the whole loop, so the deltas of an interface all come from the same pair of
  // readings.
  std::shared_lock r(isLock);
  for (const auto& [name, pair] : ifaceStatsMap) {
    if (!pair.HasPrevious) continue;
    // The window is truncated to whole seconds: 5900 ms gives 5, and 900 ms gives 0. A negative
    // window is skipped as well, which also keeps the divisions below away from zero.
    const int64_t s = NetDelta(name, NetTS);
    // Readings less than a second apart give no rate for this window.
    if (s <= 0) continue;
    const int64_t ib = NetDelta(name, NetInBytes), ob = NetDelta(name, NetOutBytes),
                  ip = NetDelta(name, NetInPackages), op = NetDelta(name, NetOutPackages),
                  ie = NetDelta(name, NetInErrors), oe = NetDelta(name, NetOutErrors),
                  idr = NetDelta(name, NetInDropped), odr = NetDelta(name, NetOutDropped);
    const double secs = static_cast<double>(s);
    const double inPct = (pair.Newest.InPercent - pair.Previous.InPercent) / secs;
    const double outPct = (pair.Newest.OutPercent - pair.Previous.OutPercent) / secs;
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
    // Interfaces with "vent" anywhere in their name get no percent samples, though their percent
    // gauges are still set further down.
    if (name.find("vent") == std::string::npos) {
      out.push_back(sample::GaugeValue("sys.host.net.in.percent", inPct, tags));
      out.push_back(sample::GaugeValue("sys.host.net.out.percent", outPct, tags));
    }
    // Whole percent of the window's packets, truncated: 3 drops against 200 packets is 300 / 200 =
    // 1. Without packets the result is 0, which avoids dividing by zero.
    const int64_t inDropPct = ip != 0 ? div(mul100(idr), ip) : 0;
    const int64_t outDropPct = op != 0 ? div(mul100(odr), op) : 0;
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

IfHistory& ifaceStatsHistory() {
  // A function-local static is built on first use, and the language makes that initialization
  // thread-safe, so sampler and collector share one table.
  static IfHistory h;
  return h;
}

common::Status UpdateIfStats() { return ifaceStatsHistory().Update(); }
sample::MetricList NetMetrics() { return ifaceStatsHistory().Metrics(); }

}  // namespace agent::collectors
