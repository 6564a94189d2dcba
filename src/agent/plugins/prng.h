// The runner's pseudo-random source: start offsets of the schedulers and job numbers of the runs.
#pragma once

#include <cstdint>

namespace agent::plugins {

void reseedRandom(uint64_t seed);
// Uniform in [0, n); 0 when n < 1.
int64_t randBelow(int64_t n);

}  // namespace agent::plugins
