// A test clock. In auto mode every sleep returns at once and moves the time forward by its length;
// in manual mode a sleep waits until the test moves the time past its end (or the sleeper stops).
// The wall clock (Now, NowMillis) and the monotonic clock (MonoMillis) move together, except that
// Set and Step move the wall clock alone, as an operator or a time daemon would; sleeps measure
// monotonic time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace testsupport {

class SteppingClock : public common::Clock {
 public:
  enum Mode { Auto, Manual };
  explicit SteppingClock(int64_t startSeconds = 1700000000, Mode mode = Auto)
      : nowMs_(startSeconds * 1000), monoMs_(1'000'000), mode_(mode) {}

  int64_t Now() const override {
    int64_t ms = NowMillis();
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  }
  int64_t NowMillis() const override {
    std::lock_guard lk(mu_);
    return nowMs_;
  }
  int64_t MonoMillis() const override {
    std::lock_guard lk(mu_);
    return monoMs_;
  }
  bool SleepFor(std::chrono::milliseconds d, std::stop_token st = {}) override {
    std::unique_lock lk(mu_);
    sleeps_.push_back(d);
    ++sleepers_;
    cv_.notify_all();
    bool ok;
    if (mode_ == Auto) {
      nowMs_ += d.count();
      monoMs_ += d.count();
      ok = !st.stop_requested();
    } else {
      int64_t until = monoMs_ + d.count();
      ok = cv_.wait(lk, st, [&] { return monoMs_ >= until; });
    }
    --sleepers_;
    cv_.notify_all();
    return ok;
  }

  // The end is fixed by the caller: a step between its reading of the time and this call does not
  // move it.
  bool SleepUntilMono(int64_t monoMs, std::stop_token st = {}) override {
    std::unique_lock lk(mu_);
    sleeps_.push_back(std::chrono::milliseconds(std::max<int64_t>(0, monoMs - monoMs_)));
    ++sleepers_;
    cv_.notify_all();
    bool ok;
    if (mode_ == Auto) {
      if (monoMs > monoMs_) {
        nowMs_ += monoMs - monoMs_;
        monoMs_ = monoMs;
      }
      ok = !st.stop_requested();
    } else {
      ok = cv_.wait(lk, st, [&] { return monoMs_ >= monoMs; });
    }
    --sleepers_;
    cv_.notify_all();
    return ok;
  }

  // Moves the time forward and wakes the sleepers that are due.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    nowMs_ += d.count();
    monoMs_ += d.count();
    cv_.notify_all();
  }
  // Sets the wall clock only (a step); sleepers are not woken by it.
  void Set(int64_t seconds) {
    std::lock_guard lk(mu_);
    nowMs_ = seconds * 1000;
  }
  // Steps the wall clock by `d` (either way) without time passing.
  void Step(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    nowMs_ += d.count();
  }
  // Waits (real time, up to `limit`) until at least `n` tasks sleep on this clock.
  bool WaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
  }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t nowMs_;
  int64_t monoMs_;
  Mode mode_;
  int sleepers_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Polls `pred` in real time until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace testsupport
