// The test clock. In auto mode every sleep returns at once and moves the time forward by its length
// (a clock nobody sleeps on thus stands still until the test sets or steps it); in manual mode a
// sleep waits until the test moves the time past its end (or the sleeper stops). Either way every
// requested pause is recorded.
// The wall clock (Now, NowMillis) and the monotonic clock (MonoMillis) move together, except that
// Set and Step move the wall clock alone, as an operator or a time daemon would; sleeps measure
// monotonic time.
//
// After moving a manual clock, Settle waits until what fell due has run and everything sleeps
// again, so that a check that nothing (more) ran cannot pass merely because the run was slow:
//
//   clock.Advance(59s);
//   ASSERT_TRUE(clock.Settle(sched));
//   EXPECT_EQ(runs(), 0) << "not before a minute";
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "common/clock.h"
#include "common/scheduler.h"
#include "support/eventually.h"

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
    return sleepLocked(lk, monoMs_ + std::max<int64_t>(0, d.count()), st);
  }
  // The end is fixed by the caller: a step between its reading of the time and this call does not
  // move it.
  bool SleepUntilMono(int64_t monoMs, std::stop_token st = {}) override {
    std::unique_lock lk(mu_);
    sleeps_.push_back(std::chrono::milliseconds(std::max<int64_t>(0, monoMs - monoMs_)));
    return sleepLocked(lk, monoMs, st);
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
  bool WaitSleepers(int n, std::chrono::milliseconds limit = kEventuallyLimit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return static_cast<int>(ends_.size()) >= n; });
  }
  // Every pause asked for so far, in order.
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

  // Waits (real time, up to `limit`) until the time set last has been taken up: no sleeper is due
  // any more (each one that was due has woken, and either sleeps again with an end past now or has
  // left),
  // and `sched` is quiet (no run queued or running, its timing thread asleep until a time still
  // ahead). Nothing then happens until the clock moves again or a job is woken. A run that itself
  // sleeps on this clock keeps the scheduler busy until the test moves the clock: Settle fails.
  bool Settle(const common::Scheduler& sched, std::chrono::milliseconds limit = kEventuallyLimit) {
    return Eventually([&] { return noneDue() && sched.Quiet(); }, limit, std::chrono::milliseconds(1));
  }
  // The same for tasks that sleep on this clock without a scheduler. Such a task is seen only while
  // it sleeps: between waking and its next sleep it passes for gone, so `sleepers` (at least that
  // many asleep, none of them due) says how many must be back asleep.
  bool Settle(int sleepers, std::chrono::milliseconds limit = kEventuallyLimit) {
    return Eventually(
        [&] {
          std::lock_guard lk(mu_);
          return static_cast<int>(ends_.size()) >= sleepers && noneDueLocked();
        },
        limit, std::chrono::milliseconds(1));
  }

 private:
  bool sleepLocked(std::unique_lock<std::mutex>& lk, int64_t until, const std::stop_token& st) {
    if (mode_ == Auto) {
      if (until > monoMs_) {
        nowMs_ += until - monoMs_;
        monoMs_ = until;
      }
      return !st.stop_requested();
    }
    auto mine = ends_.insert(until);
    cv_.notify_all();
    const bool reached = cv_.wait(lk, st, [&] { return monoMs_ >= until; });
    ends_.erase(mine);
    cv_.notify_all();
    return reached;
  }
  bool noneDueLocked() const { return ends_.empty() || *ends_.begin() > monoMs_; }
  bool noneDue() const {
    std::lock_guard lk(mu_);
    return noneDueLocked();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t nowMs_;
  int64_t monoMs_;
  Mode mode_;
  std::multiset<int64_t> ends_;  // the monotonic ends of the sleeps in progress (manual mode)
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace testsupport
