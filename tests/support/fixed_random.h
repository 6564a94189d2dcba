// Fixes the agent's random draws for the life of the object, and records the range of each draw:
// the pauses, offsets and choices made from them become exact.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/random.h"

namespace testsupport {

class FixedRandom {
 public:
  // `pick` gives the draw for a range of n (default: the largest, n - 1).
  explicit FixedRandom(std::function<int64_t(int64_t n)> pick = [](int64_t n) { return n - 1; })
      : pick_(std::move(pick)) {
    common::SetRandomSource([this](int64_t n) {
      std::lock_guard lk(mu_);
      ranges_.push_back(n);
      return pick_(n);
    });
  }
  ~FixedRandom() { common::SetRandomSource({}); }
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

  // The n of every draw so far, in order.
  std::vector<int64_t> Ranges() const {
    std::lock_guard lk(mu_);
    return ranges_;
  }

 private:
  std::function<int64_t(int64_t n)> pick_;
  mutable std::mutex mu_;
  std::vector<int64_t> ranges_;
};

}  // namespace testsupport
