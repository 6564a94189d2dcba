// Random whole numbers for pauses and start offsets.
#pragma once

#include <cstdint>

namespace common {

// Reseeds the process-wide generator with the current time in nanoseconds and returns a random
// integer from 0 to n - 1 (0 when n < 1). Safe for concurrent use.
int64_t RandInt(int64_t n);

}  // namespace common
