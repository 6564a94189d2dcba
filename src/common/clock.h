// Time and pauses for background loops, injectable so tests run retries and back-off in seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual int64_t Now() const;
  virtual int64_t NowMillis() const;
  // Milliseconds on a clock that only moves forward (not the wall clock): for measuring windows and
  // periods, which a step of the wall clock must not stretch, shrink or reverse.
  virtual int64_t MonoMillis() const;
  // Sleeps for `d` or until `st` asks to stop; returns false when stopped.
  virtual bool SleepFor(std::chrono::milliseconds d, std::stop_token st = {});
  // Sleeps until MonoMillis() reaches `monoMs` or `st` asks to stop; returns false when stopped. A
  // clock that moves in steps (a test's) overrides it so that no step between reading the time and
  // starting the sleep stretches the sleep.
  virtual bool SleepUntilMono(int64_t monoMs, std::stop_token st = {});
};

// The process-wide clock; tests may replace it.
Clock& DefaultClock();
void SetDefaultClock(std::shared_ptr<Clock> clock);  // nullptr restores the real clock

// Sleeps on the process clock; false when stopped.
inline bool SleepFor(std::chrono::milliseconds d, std::stop_token st = {}) {
  return DefaultClock().SleepFor(d, st);
}
inline bool SleepSeconds(int64_t s, std::stop_token st = {}) {
  return DefaultClock().SleepFor(std::chrono::seconds(s), st);
}

}  // namespace common
