#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace common {

namespace {
std::mutex gMu;

std::mt19937_64& source() {
  // The time of day as well: a random_device without entropy gives the same numbers every start.
  static std::mt19937_64 gen{std::random_device{}() ^
                             static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  return gen;
}
}  // namespace

int64_t RandInt(int64_t n) {
  if (n < 1) return 0;
  std::lock_guard lk(gMu);
  return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(n - 1))(source()));
}

}  // namespace common
