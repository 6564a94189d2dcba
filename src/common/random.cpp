#include "common/random.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>

namespace common {

namespace {
std::mutex gMu;
std::shared_ptr<const RandomSource> gSource;  // guarded by gMu; null: the generator below

std::mt19937_64& generator() {
  // The time of day as well: a random_device without entropy gives the same numbers every start.
  static std::mt19937_64 gen{std::random_device{}() ^
                             static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  return gen;
}
}  // namespace

void SetRandomSource(RandomSource source) {
  auto s = source ? std::make_shared<const RandomSource>(std::move(source)) : nullptr;
  std::lock_guard lk(gMu);
  gSource = std::move(s);
}

int64_t RandInt(int64_t n) {
  if (n < 1) return 0;
  std::shared_ptr<const RandomSource> source;
  {
    std::lock_guard lk(gMu);
    if (!gSource)
      return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(n - 1))(generator()));
    source = gSource;
  }
  // Outside the lock: a test's source may take its own locks.
  return std::clamp<int64_t>((*source)(n), 0, n - 1);
}

}  // namespace common
