/*
 * Derives CPU shares from a history of two readings: the share of a state is the growth of its
 * counter between the readings divided by the growth of Total. UpdateCpuStat is the writing side;
 * CpuMetrics and the JSON view read the same process-wide object from procStatHistory(). A reading
 * enters by swap under psLock, so readers never see a half-shifted pair. Two pushes are needed
 * before CpuMetrics yields samples.
 */
#include "agent/collectors/cpustat.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/catalog/metric.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/reading_pair.h"
#include "log/logger.h"

namespace agent::collectors {

// The file is read under spareMu_ alone, so a slow read does not hold up collectors; psLock is
// taken only for the swap. The lock order is spareMu_ first, then psLock.
common::Status CpuHistory::Update(const char* path) {
  std::lock_guard lk(spareMu_);
  auto st = host::CurrentProcStat(spare_, path);
  if (!st.ok()) return st;
  std::unique_lock w(psLock);
  pushLocked(spare_);  // spare_ now holds the dropped reading, reused next second
  return {};
}

// The caller's object ends up holding the dropped reading, because pushLocked swaps instead of
// copying. spare_ is not touched, so spareMu_ is not needed.
void CpuHistory::Push(host::ProcStat&& reading) {
  std::unique_lock w(psLock);
  pushLocked(reading);
}

// The caller must hold psLock exclusively. Entries whose Total stood still are rearranged first,
// since the shift at the end moves whole readings and not single CPUs.
void CpuHistory::pushLocked(host::ProcStat& reading) {
  if (has_[0] && has_[1]) {
    for (auto& [name, entry] : reading.Cpus) {
      host::CpuUsage* e0 = h_[0].Find(name);
      if (!e0 || entry.Total != e0->Total) continue;
      const host::CpuUsage* e1 = h_[1].Find(name);
      if (!e1) continue;  // no older entry to fall back on (a CPU that came online)
      // With Totals of 900 in h1, 1000 in h0 and 1000 in the reading, entry takes the 1000 of h0
      // and h0 takes the 900 of h1. After the shift the pair is again 1000 and 900, a window of
      // 100 instead of 0.
      entry = *e0;
      *e0 = *e1;
    }
  }
  // h1 <- h0, h0 <- reading, reading <- the dropped h1.
  std::swap(h_[1], h_[0]);
  std::swap(h_[0], reading);
  // This must come before has_[0] is set, or the very first push would already mark a previous
  // reading as present.
  has_[1] = has_[0];
  has_[0] = true;
}

bool CpuHistory::Prepared() const {
  std::shared_lock r(psLock);
  return has_[1];
}

CpuHistory::Pair CpuHistory::Get() const {
  // Both copies are made under one lock, so they belong to the same window and the caller can use
  // them without locking.
  std::unique_lock w(psLock);
  Pair p;
  if (has_[0]) p.first = h_[0];
  if (has_[1]) p.second = h_[1];
  return p;
}

namespace {
// Whether a counter of the line went back between the two readings (Iowait aside: the kernel lets
// it go back and its share reads 0 then).
bool wentBack(const host::CpuUsage& n, const host::CpuUsage& o) {
  // Total is checked along with its parts because percent() divides by its growth.
  const uint64_t host::CpuUsage::*fields[] = {&host::CpuUsage::User,    &host::CpuUsage::Nice,  &host::CpuUsage::System,
                                              &host::CpuUsage::Idle,    &host::CpuUsage::Irq,   &host::CpuUsage::SoftIrq,
                                              &host::CpuUsage::Steal,   &host::CpuUsage::Guest, &host::CpuUsage::Total};
  uint64_t d;
  for (auto f : fields)
    if (!CounterDelta(n.*f, o.*f, d)) return true;
  return false;
}
}  // namespace

// Callers run wentBack first, since the unsigned subtractions here would turn a decrease into a
// huge number. If neither Total nor the counter moved, the result is 0/0, a NaN.
double CpuHistory::percent(Kind k, const std::string& cpu, const host::CpuUsage& n, const host::CpuUsage& o) {
  const double total = static_cast<double>(n.Total - o.Total);
  auto pct = [total](uint64_t a, uint64_t b) { return 100 * static_cast<double>(a - b) / total; };
  switch (k) {
    case Usage:
      // Only Idle is taken off, so waiting for I/O is not subtracted. With Total up by 400 and
      // Idle up by 300 the result is 100 * (400 - 300) / 400 = 25.
      return 100 * (total - static_cast<double>(n.Idle - o.Idle)) / total;
    case Idle:
      return pct(n.Idle, o.Idle);
    case Iowait:
      // wentBack leaves this counter out, so the decrease has to be caught here, before the
      // subtraction can wrap.
      if (n.Iowait < o.Iowait) {
        logging::WARN(
            "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
        return 0;
      }
      return pct(n.Iowait, o.Iowait);
    case Irq:
      return pct(n.Irq, o.Irq);
    case SoftIrq:
      return pct(n.SoftIrq, o.SoftIrq);
    case User:
      return pct(n.User, o.User);
    case Nice:
      return pct(n.Nice, o.Nice);
    case System:
      return pct(n.System, o.System);
    case Steal:
      return pct(n.Steal, o.Steal);
    case Guest:
      return pct(n.Guest, o.Guest);
  }
  // Reached only for a value outside the enum.
  return std::numeric_limits<double>::quiet_NaN();
}

// The caller must hold psLock; it is not recursive, so this must not lock it again.
double CpuHistory::percentLocked(Kind k, const std::string& cpu) const {
  const host::CpuUsage* n = has_[0] ? h_[0].Find(cpu) : nullptr;
  const host::CpuUsage* o = has_[1] ? h_[1].Find(cpu) : nullptr;
  if (!n || !o || wentBack(*n, *o)) return std::numeric_limits<double>::quiet_NaN();
  return percent(k, cpu, *n, *o);
}

double CpuHistory::Percent(Kind k, const std::string& cpu) const {
  std::shared_lock r(psLock);
  return percentLocked(k, cpu);
}

sample::MetricList CpuHistory::Metrics() const {
  sample::MetricList out;
  // One read lock for the whole pass, so the ten values of a CPU come from one window.
  std::shared_lock r(psLock);
  if (!has_[1]) return out;
  out.reserve(h_[0].Cpus.size() * 10 + 4);
  double higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  // The position here is the index into v, so this order and the unpacking of v further down must
  // change together.
  static const Kind order[10] = {Usage, Idle, Iowait, Irq, SoftIrq, User, Nice, System, Steal, Guest};
  for (const auto& [name, newest] : h_[0].Cpus) {
    const host::CpuUsage* older = h_[1].Find(name);
    if (!older) {
      // A CPU that came online since the previous reading: reported once both readings hold it.
      logging::DEBUG("[funcs][CpuMetrics] cpu not in the previous reading yet:", name);
      continue;
    }
    if (wentBack(newest, *older)) {
      // A reset, not one wrap: no share can be told for this window.
      logging::WARN("[funcs][CpuMetrics] counters went back, no sample for this window. cpu:", name);
      continue;
    }
    double v[10];
    bool nan = false;
    // All ten shares are worked out before any is reported, so one NaN drops the whole CPU instead
    // of leaving a partial set.
    for (int i = 0; i < 10; ++i) {
      v[i] = percent(order[i], name, newest, *older);
      nan = nan || std::isnan(v[i]);
    }
    if (nan) {
      // Logged at ERROR, which CollectOnce counts as a failure of the collector; the two skips
      // above log at lower levels and do not count.
      logging::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name, newest.Total);
      continue;
    }
    const double usage = v[0], idle = v[1], iowait = v[2], irq = v[3], softirq = v[4], user = v[5],
                 nice = v[6], system = v[7], steal = v[8], guest = v[9];
    // The "cpu" line is the sum over all CPUs and would be counted as one more CPU. The thresholds
    // are cumulative: a softirq share of 87 raises the counters for 50, 70 and 85, but not 90.
    if (name != "cpu") {
      if (softirq >= 50) higher50++;
      if (softirq >= 70) higher70++;
      if (softirq >= 85) higher85++;
      if (softirq >= 90) higher90++;
    }
    const prometheus::Labels labels{{"cpu", name}};
    SetGauge(ProCpuUsage(), labels, usage);
    SetGauge(ProCpuIowait(), labels, iowait);
    SetGauge(ProCpuIrq(), labels, irq);
    SetGauge(ProCpuSoftIrq(), labels, softirq);
    SetGauge(ProcCpuIdle(), labels, idle);
    SetGauge(ProcCpuUser(), labels, user);
    SetGauge(ProcCpuNice(), labels, nice);
    SetGauge(ProcCpuSystem(), labels, system);
    SetGauge(ProcCpuSteal(), labels, steal);
    SetGauge(ProcCpuGuest(), labels, guest);
    const std::vector<std::string> tags{"cpu=" + name};
    out.push_back(sample::GaugeValue(catalog::CpuUsage.Name, usage, tags));
    out.push_back(sample::GaugeValue(catalog::CpuIoWait.Name, iowait, tags));
    out.push_back(sample::GaugeValue(catalog::CpuIrq.Name, irq, tags));
    out.push_back(sample::GaugeValue(catalog::CpuSoftIrq.Name, softirq, tags));
    out.push_back(sample::GaugeValue(catalog::CpuIdle.Name, idle, tags));
    out.push_back(sample::GaugeValue(catalog::CpuUser.Name, user, tags));
    out.push_back(sample::GaugeValue(catalog::CpuNice.Name, nice, tags));
    out.push_back(sample::GaugeValue(catalog::CpuSystem.Name, system, tags));
    out.push_back(sample::GaugeValue(catalog::CpuSteal.Name, steal, tags));
    out.push_back(sample::GaugeValue(catalog::CpuGuest.Name, guest, tags));
  }
  // Reported without tags and even when zero, once two readings exist.
  out.push_back(sample::GaugeValue(catalog::CpuSoftIrqHigher50.Name, higher50));
  out.push_back(sample::GaugeValue(catalog::CpuSoftIrqHigher70.Name, higher70));
  out.push_back(sample::GaugeValue(catalog::CpuSoftIrqHigher85.Name, higher85));
  out.push_back(sample::GaugeValue(catalog::CpuSoftIrqHigher90.Name, higher90));
  return out;
}

CpuHistory& procStatHistory() {
  static CpuHistory h;
  return h;
}

common::Status UpdateCpuStat() { return procStatHistory().Update(); }
bool CpuPrepared() { return procStatHistory().Prepared(); }
CpuHistory::Pair GetProcStats() { return procStatHistory().Get(); }

namespace {
nlohmann::ordered_json procStatJson(const std::optional<host::ProcStat>& ps) {
  if (!ps) return nullptr;
  // Keys of the CPU table in byte order, fields in record order.
  std::vector<const host::ProcStat::Entry*> cpus;
  for (const auto& e : ps->Cpus) cpus.push_back(&e);
  // ordered_json keeps insertion order, so the sort decides the output order. Byte order puts
  // cpu10 before cpu2.
  std::sort(cpus.begin(), cpus.end(), [](auto* a, auto* b) { return a->first < b->first; });
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto* e : cpus) {
    const auto& u = e->second;
    table[e->first] = {{"User", u.User},     {"Nice", u.Nice},   {"System", u.System},   {"Idle", u.Idle},
                       {"Iowait", u.Iowait}, {"Irq", u.Irq},     {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
                       {"Guest", u.Guest},   {"Total", u.Total}};
  }
  nlohmann::ordered_json j;
  j["Cpus"] = std::move(table);
  j["Ctxt"] = ps->Ctxt;
  j["Processes"] = ps->Processes;
  j["ProcsRunning"] = ps->ProcsRunning;
  j["ProcsBlocked"] = ps->ProcsBlocked;
  return j;
}
}  // namespace

// Works on copies, so psLock is not held while the text is built. The array has two elements even
// before the first reading, when it is [null,null].
std::string ProcStatsJson() {
  auto [newest, previous] = GetProcStats();
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  arr.push_back(procStatJson(newest));
  arr.push_back(procStatJson(previous));
  return arr.dump();
}


// A free function because a Collector holds a plain function pointer without arguments.
sample::MetricList CpuMetrics() { return procStatHistory().Metrics(); }

}  // namespace agent::collectors
