#include "common/random.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>

#include <sys/random.h>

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

std::string RandomUuid() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (an old kernel or a filter): the process generator, seeded from the device.
      std::lock_guard lk(gMu);
      for (; got < sizeof b; ++got) b[got] = static_cast<unsigned char>(generator()() >> 56);
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the variant of RFC 4122
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace common
