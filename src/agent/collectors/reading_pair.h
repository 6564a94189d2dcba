// The newest and the previous reading of one device or interface, the window the rate collectors
// compute their differences over.
#pragma once

#include <cstdint>

namespace agent::collectors {

template <class Reading>
struct ReadingPair {
  Reading Newest;
  Reading Previous;
  bool HasPrevious = false;
};

// The growth of a kernel counter between two readings, taken modulo 2^64 so that one wrap past the
// top is still counted as growth. False when the counter went back instead (a reset, a re-created
// device): a difference of 2^63 or more cannot come from one wrap within a window.
inline bool CounterDelta(uint64_t newest, uint64_t previous, uint64_t& delta) {
  delta = newest - previous;
  return delta < (uint64_t{1} << 63);
}

}  // namespace agent::collectors
