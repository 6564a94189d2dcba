#include "common/ticker.h"

#include <chrono>

#include "common/scheduler.h"

namespace common {

int64_t RunTicker(int64_t periodMs, std::stop_token st, const std::function<void()>& tick, Clock* clock) {
  Clock& c = clock ? *clock : DefaultClock();
  Cadence cadence(periodMs, c.NowMillis());
  while (!st.stop_requested()) {
    // Spurious or early wake-ups come back here and keep waiting for the due time.
    const int64_t wait = cadence.Until(c.NowMillis());
    if (wait > 0) {
      if (!c.SleepFor(std::chrono::milliseconds(wait), st)) break;
      continue;
    }
    cadence.Begin();
    tick();
    cadence.End(c.NowMillis());
  }
  return cadence.Dropped();
}

}  // namespace common
