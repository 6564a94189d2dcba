/*
 * Keeps a fixed-length history of a few status series in memory, one value per time slot, for
 * readers to fetch as a row. A sampler gathers the current readings, turns running totals into
 * rates against its previous call, and records one point. Storage is a ring indexed by slot number
 * modulo its length, guarded by a mutex, with NaN standing for "no value". The sampler's previous
 * totals are outside that lock, so its calls must not overlap.
 */
#include "agent/status/history.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "agent/collectors/cpustat.h"
#include "agent/collectors/memload.h"
#include "agent/config/config.h"
#include "agent/host/meminfo.h"
#include "agent/host/netdev.h"

namespace agent::status {

namespace {
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

// Indexed directly by Series, so the rows must stay in the enum's order.
constexpr SeriesInfo kInfo[kSeriesCount] = {
    {"cpu", "CPU use", "%"},
    {"mem", "Memory use", "%"},
    {"load", "Load (1 min)", ""},
    {"netin", "Network in", "B/s"},
    {"netout", "Network out", "B/s"},
    {"delivered", "Delivered samples", "/min"},
    {"failures", "Failed deliveries", ""},
};

// Rounds toward minus infinity where plain division rounds toward zero: floorDiv(-1, 60) is 0 - 1
// = -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
}  // namespace

const SeriesInfo& Info(Series s) { return kInfo[s]; }

History::History() {
  for (auto& row : v_)
    for (auto& x : row) x = kNone;
}

// A time in the newest slot overwrites it; an earlier slot is dropped. Skipped slots must be
// cleared, or the ring would show values from its previous round there.
void History::Record(int64_t t, const Point& p) {
  const int64_t slot = floorDiv(t, kStepSeconds);
  std::lock_guard lk(mu_);
  if (newest_ >= 0 && slot < newest_) return;
  if (newest_ >= 0) {
    // Empty the slots passed over (at most a whole round).
    for (int64_t s = newest_ + 1; s < slot && s <= newest_ + kPoints; ++s)
      for (auto& row : v_) row[s % kPoints] = kNone;
  }
  newest_ = slot;
  for (int i = 0; i < kSeriesCount; ++i) v_[i][slot % kPoints] = p[i];
}

std::vector<float> History::Values(Series s, int64_t* newestSlotStart) const {
  std::vector<float> out(kPoints, kNone);
  std::lock_guard lk(mu_);
  if (newestSlotStart) *newestSlotStart = newest_ < 0 ? 0 : newest_ * kStepSeconds;
  if (newest_ < 0) return out;
  for (int i = 0; i < kPoints; ++i) {
    // Oldest first: i = kPoints - 1 gives newest_ itself.
    const int64_t slot = newest_ - (kPoints - 1) + i;
    if (slot >= 0) out[i] = v_[s][slot % kPoints];
  }
  return out;
}

HistorySampler::HistorySampler(History& history, Sources sources) : history_(history), sources_(std::move(sources)) {}

void HistorySampler::Sample(int64_t now) {
  History::Point p;
  p.fill(kNone);

  const double cpu = collectors::procStatHistory().Percent(collectors::CpuHistory::Usage, "cpu");
  if (!std::isnan(cpu)) p[kCpu] = static_cast<float>(cpu);
  host::Mem mem;
  if (host::MemInfo(mem).ok() && mem.MemTotal > 0) p[kMem] = static_cast<float>(collectors::MemUsedPercent(mem));
  host::Loadavg load;
  if (host::LoadAvg(load).ok()) p[kLoad] = static_cast<float>(load.Avg1min);

  // The interfaces the network collector reports (interval.net's prefixes), added up.
  std::vector<host::NetIf> ifs;
  const bool netOk = host::NetIfs(config::Config()->Collector.IfacePrefix, ifs).ok();
  uint64_t in = 0, out = 0;
  for (const auto& i : ifs) {
    in += i.InBytes;
    out += i.OutBytes;
  }
  // Steady time, so that setting the wall clock cannot distort the rates.
  const int64_t mono = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
  const int64_t delivered = sources_.delivered ? sources_.delivered() : 0;
  const int64_t failures = sources_.failures ? sources_.failures() : 0;

  // The first call only sets the baselines, leaving the rate series NaN.
  if (have_ && mono > prevMono_) {
    const double secs = static_cast<double>(mono - prevMono_) / 1000.0;
    // A counter that went back (an interface gone, a wrap) gives no rate for this slot.
    if (netOk && prevNetOk_ && in >= prevIn_) p[kNetIn] = static_cast<float>(static_cast<double>(in - prevIn_) / secs);
    if (netOk && prevNetOk_ && out >= prevOut_) p[kNetOut] = static_cast<float>(static_cast<double>(out - prevOut_) / secs);
    // Scaled to a minute: 50 more samples over 10 s give 300.
    if (delivered >= prevDelivered_)
      p[kDelivered] = static_cast<float>(static_cast<double>(delivered - prevDelivered_) * 60.0 / secs);
    // A plain count since the previous call, not scaled by time.
    if (failures >= prevFailures_) p[kFailures] = static_cast<float>(failures - prevFailures_);
  }
  have_ = true;
  prevMono_ = mono;
  // Totals from a failed read are no baseline, so the next call gives no network rate either.
  prevNetOk_ = netOk;
  prevIn_ = in;
  prevOut_ = out;
  prevDelivered_ = delivered;
  prevFailures_ = failures;
  history_.Record(now, p);
}

}  // namespace agent::status
