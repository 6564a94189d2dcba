// The newest and the previous reading of one device or interface, the window the rate collectors
// compute their differences over.
#pragma once

namespace agent::collectors {

template <class Reading>
struct ReadingPair {
  Reading Newest;
  Reading Previous;
  bool HasPrevious = false;
};

}  // namespace agent::collectors
