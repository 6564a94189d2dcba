#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace common {

int64_t RandInt(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen;
  if (n < 1) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::lock_guard lk(mu);
  gen.seed(static_cast<uint64_t>(ns));
  return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(n - 1))(gen));
}

}  // namespace common
