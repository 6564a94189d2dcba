// Waiting for something another thread or another process does, the one way every test does it.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return seen() == 3; }));          // up to 10 s
//   ASSERT_TRUE(testsupport::Eventually([&] { return !Slurp(out).empty(); }, 60s));
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// How long Eventually waits when not told: far beyond what anything takes on a loaded machine under
// the sanitizers, so that only a fault runs into it.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};
// The longest pause between two looks when not told: a long wait (a program starting, a file being
// written) then costs little.
inline constexpr std::chrono::milliseconds kEventuallyEvery{100};

// Looks at `pred` until it holds or `limit` has passed (real time), and returns its last answer.
// The first looks come 1 ms apart and the pauses double up to `every`, so that a short wait ends
// soon after its condition holds.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds every = kEventuallyEvery) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::chrono::milliseconds longest = std::max(every, std::chrono::milliseconds(1));
  std::chrono::milliseconds pause{1};
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longest);
  }
  return pred();
}

}  // namespace testsupport
