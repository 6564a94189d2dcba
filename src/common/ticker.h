// A periodic tick loop on the injectable clock. The first tick comes one period after the start;
// a tick that falls due while the previous one still runs stays pending (at most one), further ones
// are dropped, and later ticks keep to the original schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "common/clock.h"

namespace common {

// Runs `tick` on every tick until `st` asks to stop. `periodMs` below 1 is taken as 1.
// Returns the number of ticks dropped because an earlier one was still pending.
int64_t RunTicker(int64_t periodMs, std::stop_token st, const std::function<void()>& tick,
                  Clock* clock = nullptr);

}  // namespace common
