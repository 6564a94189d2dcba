// The last hour of a few host and agent figures for the status page: one point every 10 seconds
// per series, 360 points each, in fixed arrays (about 10 KiB in all).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace agent::status {

enum Series : int { kCpu, kMem, kLoad, kNetIn, kNetOut, kDelivered, kFailures, kSeriesCount };

struct SeriesInfo {
  const char* key;    // the chart's id in the page
  const char* title;  // the chart's heading
  const char* unit;
};
const SeriesInfo& Info(Series s);

class History {
 public:
  static constexpr int kPoints = 360;
  static constexpr int64_t kStepSeconds = 10;
  // One slot's values; NaN where a figure is missing.
  using Point = std::array<float, kSeriesCount>;

  History();
  // Records `p` in the slot of `t` (epoch seconds). Slots passed over since the newest one are
  // emptied; a point for the newest slot replaces it; one for an older slot is ignored.
  void Record(int64_t t, const Point& p);
  // The hour ending with the newest slot, oldest first (kPoints values, NaN for empty slots), and
  // the start of the newest slot in epoch seconds (0 while nothing was recorded).
  std::vector<float> Values(Series s, int64_t* newestSlotStart = nullptr) const;

 private:
  mutable std::mutex mu_;
  float v_[kSeriesCount][kPoints];
  int64_t newest_ = -1;  // slot number (t / kStepSeconds) of the newest point; -1 before the first
};

// Turns readings taken every 10 s into points: CPU use from the per-second /proc/stat history the
// CPU collector keeps; memory, load and network counters read anew (their collectors run only every
// interval.mem/load/net seconds, a minute by default); delivered samples and failed attempts from
// the delivery counters, as per-minute and per-slot differences.
class HistorySampler {
 public:
  struct Sources {
    std::function<int64_t()> delivered;  // samples delivered since start
    std::function<int64_t()> failures;   // failed delivery attempts since start
  };
  HistorySampler(History& history, Sources sources);
  // One reading at `now` (epoch seconds), recorded in the history. Rates need a previous reading:
  // the first one records them as missing.
  void Sample(int64_t now);

 private:
  History& history_;
  Sources sources_;
  bool have_ = false, prevNetOk_ = false;
  int64_t prevMono_ = 0, prevDelivered_ = 0, prevFailures_ = 0;
  uint64_t prevIn_ = 0, prevOut_ = 0;  // summed interface counters, unsigned like the kernel's
};

}  // namespace agent::status
