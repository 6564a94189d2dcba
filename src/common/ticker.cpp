#include "common/ticker.h"

#include <chrono>

namespace common {

int64_t RunTicker(int64_t periodMs, std::stop_token st, const std::function<void()>& tick, Clock* clock) {
  Clock& c = clock ? *clock : DefaultClock();
  const int64_t p = periodMs < 1 ? 1 : periodMs;
  int64_t next = c.NowMillis() + p;
  int64_t dropped = 0;
  bool pending = false;
  while (!st.stop_requested()) {
    if (!pending) {
      int64_t now = c.NowMillis();
      if (next > now && !c.SleepFor(std::chrono::milliseconds(next - now), st)) break;
      if (st.stop_requested()) break;
      // Spurious or early wake-ups: keep waiting for the due time.
      if (c.NowMillis() < next) continue;
      next += p;
    }
    pending = false;
    tick();
    int64_t now = c.NowMillis();
    if (now >= next) {
      // Ticks at next, next+p, ... fell due during this one: the first stays pending and runs at
      // once, the rest are lost; the schedule resumes at the first grid point after now.
      int64_t missed = (now - next) / p + 1;
      dropped += missed - 1;
      pending = true;
      next += missed * p;
    }
  }
  return dropped;
}

}  // namespace common
