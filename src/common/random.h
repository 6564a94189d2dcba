// Random whole numbers for pauses, start offsets, job numbers and the choice among equal peers. One
// process-wide source behind one function, safe for concurrent use.
#pragma once

#include <cstdint>

namespace common {

// Uniform from 0 to n - 1; 0 when n < 1.
int64_t RandInt(int64_t n);

}  // namespace common
