/*
 * Reads the system's wall and steady clocks, pauses in a way that a stop token can cut short, and
 * holds the process-wide clock, which can be swapped. SleepUntilMono turns a deadline into the
 * time left and hands it to SleepFor.
 */
#include "common/clock.h"

#include <atomic>
#include <thread>

namespace common {

int64_t Clock::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Clock::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Clock::MonoMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Clock::SleepUntilMono(int64_t monoMs, std::stop_token st) {
  const int64_t left = monoMs - MonoMillis();
  if (left <= 0) return !st.stop_requested();
  return SleepFor(std::chrono::milliseconds(left), st);
}

bool Clock::SleepFor(std::chrono::milliseconds d, std::stop_token st) {
  if (!st.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nothing notifies cv and the predicate stays false, so the wait ends only at the timeout or
  // through the stop token; the last check catches a stop that arrives just as the time runs out.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

namespace {
Clock gRealClock;
std::shared_ptr<Clock> gOverride;
std::atomic<Clock*> gCurrent{&gRealClock};
}  // namespace

Clock& DefaultClock() { return *gCurrent.load(); }

void SetDefaultClock(std::shared_ptr<Clock> clock) {
  // gOverride keeps the replacement alive while gCurrent hands it out as a raw pointer.
  gOverride = std::move(clock);
  gCurrent.store(gOverride ? gOverride.get() : &gRealClock);
}

}  // namespace common
