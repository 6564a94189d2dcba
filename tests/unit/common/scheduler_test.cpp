#include "common/scheduler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/stepping_clock.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::SteppingClock;
using Delay = common::Scheduler::Delay;
constexpr Delay kEnd = common::Scheduler::kEnd;

// Time moves only when the test advances it; workers end quickly when idle.
struct SchedulerTest : ::testing::Test {
  SteppingClock clock{1700000000, SteppingClock::Manual};
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> runs;  // job, clock second of the run

  common::Scheduler::Options opts(std::chrono::milliseconds idle = 30s) {
    common::Scheduler::Options o;
    o.clock = &clock;
    o.workerIdle = idle;
    return o;
  }
  void record(const std::string& name) {
    std::lock_guard lk(mu);
    runs.emplace_back(name, clock.Now() - 1700000000);
  }
  std::vector<std::pair<std::string, int64_t>> seen() {
    std::lock_guard lk(mu);
    return runs;
  }
  // Moves the clock one second, then waits until `counter` reaches `n`.
  void advanceUntilCount(std::atomic<int>& counter, int n) {
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return counter >= n; }));
  }
  // A thread factory that refuses the calls numbered [from, to) (the first call is number 0) as the
  // system does when out of threads, and counts the calls.
  common::Scheduler::SpawnFn refusing(int from, int to, std::atomic<int>& calls) {
    return [from, to, &calls](std::function<void()> body) {
      const int n = calls++;
      if (n >= from && n < to) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
  }
  // Moves the clock by `d` once `s` has settled (a run that was seen has also timed its next one),
  // lets it settle again and checks that exactly `n` runs have been seen in all.
  void advanceAndSettle(common::Scheduler& s, std::chrono::milliseconds d, size_t n) {
    ASSERT_TRUE(clock.Settle(s));
    clock.Advance(d);
    ASSERT_TRUE(clock.Settle(s));
    ASSERT_EQ(seen().size(), n) << "at " << clock.Now() - 1700000000;
  }
};

TEST_F(SchedulerTest, RunsOnTheirDelaysAndEndOnANegativeOne) {
  common::Scheduler s(opts());
  int left = 3;
  auto job1 = s.Add("every3", Delay(3000), [&](std::stop_token) -> Delay {
    record("every3");
    return Delay(3000);
  });
  auto job2 = s.Add("twice", Delay(0), [&](std::stop_token) -> Delay {
    record("twice");
    return --left > 1 ? Delay(5000) : kEnd;
  });
  ASSERT_TRUE(Eventually([&] { return !seen().empty(); }));
  advanceAndSettle(s, 3s, 2);
  advanceAndSettle(s, 2s, 3);
  advanceAndSettle(s, 1s, 4);
  advanceAndSettle(s, 3s, 5);
  advanceAndSettle(s, 2s, 5);
  using R = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(seen(), (R{{"twice", 0}, {"every3", 3}, {"twice", 5}, {"every3", 6}, {"every3", 9}}));
  EXPECT_EQ(s.Jobs(), 1u) << "the job that returned a negative delay is gone";
}

TEST_F(SchedulerTest, NextRunIsTimedFromTheEndOfTheLast) {
  common::Scheduler s(opts());
  auto job3 = s.Add("slow", Delay(0), [&](std::stop_token) -> Delay {
    record("slow");
    clock.Advance(4s);  // the run itself takes four seconds
    return Delay(10000);
  });
  ASSERT_TRUE(clock.Settle(s));
  ASSERT_EQ(seen().size(), 1u);
  clock.Advance(9s);
  ASSERT_TRUE(clock.Settle(s));
  EXPECT_EQ(seen().size(), 1u) << "timed from the start of the run";
  advanceAndSettle(s, 1s, 2);
  EXPECT_EQ(seen().back().second, 14);
}

TEST_F(SchedulerTest, ABlockedRunGetsAnotherWorkerForTheRest) {
  common::Scheduler s(opts());
  std::atomic<bool> release{false};
  std::atomic<int> quick{0};
  auto job4 = s.Add("blocker", Delay(0), [&](std::stop_token st) -> Delay {
    while (!release && !st.stop_requested()) std::this_thread::sleep_for(1ms);
    return kEnd;
  });
  auto job5 = s.Add("quick", Delay(0), [&](std::stop_token) -> Delay {
    ++quick;
    return Delay(1000);
  });
  ASSERT_TRUE(Eventually([&] { return quick == 1; })) << "the quick job waits behind the blocked one";
  EXPECT_EQ(s.Workers(), 2u);
  release = true;
  ASSERT_TRUE(Eventually([&] { return s.Idle(); }));
}

// A job that waits on an event: its step returns a long delay and the event wakes it. A wake that
// comes while it runs (the event fired before the step returned) is not lost.
TEST_F(SchedulerTest, WakeBringsTheNextRunForward) {
  common::Scheduler s(opts());
  std::atomic<int> n{0};
  std::atomic<bool> wakeInsideSecondRun{true};
  common::Job id;
  std::atomic<bool> added{false};
  id = s.Add("event", Delay(0), [&](std::stop_token) -> Delay {
    const int run = ++n;
    if (run == 2 && wakeInsideSecondRun) {
      while (!added) std::this_thread::sleep_for(1ms);
      s.Wake(id.Id());
    }
    return Delay(3'600'000);
  });
  added = true;
  ASSERT_TRUE(Eventually([&] { return n == 1 && s.Idle(); }));
  s.Wake(id.Id());  // no time passes on the clock: only the wake runs it
  ASSERT_TRUE(Eventually([&] { return n >= 3; })) << n << " runs: the wake during run 2 was lost";
  ASSERT_TRUE(clock.Settle(s));
  EXPECT_EQ(n, 3);
  s.Wake(id.Id() + 100);  // unknown: ignored
  ASSERT_TRUE(clock.Settle(s));
  EXPECT_EQ(n, 3);
}

TEST_F(SchedulerTest, IdleWorkersEnd) {
  common::Scheduler s(opts(50ms));
  std::atomic<int> n{0};
  auto job6 = s.Add("once", Delay(0), [&](std::stop_token) -> Delay {
    ++n;
    return kEnd;
  });
  ASSERT_TRUE(Eventually([&] { return n == 1; }));
  EXPECT_TRUE(Eventually([&] { return s.Workers() == 0; }));
  // A later run starts a worker again.
  auto job7 = s.Add("again", Delay(0), [&](std::stop_token) -> Delay {
    ++n;
    return kEnd;
  });
  EXPECT_TRUE(Eventually([&] { return n == 2; }));
}

TEST_F(SchedulerTest, SteadyLightWorkKeepsOneWorker) {
  // Real time here: a burst of blocking runs starts three workers, then one job ticking every
  // 10 ms must keep only one of them busy while the others run out their idle time.
  common::Scheduler::Options o;
  o.workerIdle = 200ms;
  common::Scheduler s(o);
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};
  std::vector<common::Job> burst;
  for (int i = 0; i < 3; ++i) {
    burst.push_back(s.Add("burst", Delay(0), [&](std::stop_token) -> Delay {
      ++blocked;
      while (!release) std::this_thread::sleep_for(1ms);
      return kEnd;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return blocked == 3; }));
  EXPECT_EQ(s.Workers(), 3u);
  release = true;
  std::atomic<int> ticks{0};
  auto job9 = s.Add("tick", Delay(0), [&](std::stop_token) -> Delay {
    ++ticks;
    return Delay(10);
  });
  EXPECT_TRUE(Eventually([&] { return s.Workers() == 1; }, 5s)) << s.Workers() << " workers";
  const int before = ticks;
  EXPECT_TRUE(Eventually([&] { return ticks > before + 5; })) << "the ticking job still runs";
}

TEST_F(SchedulerTest, InlineJobsRunOnTheTimingThreadWithoutAWorker) {
  common::Scheduler s(opts());
  std::atomic<int> n{0};
  std::string where;
  auto job10 = s.Add(
      "quick", Delay(0),
      [&](std::stop_token) -> Delay {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        where = name;
        ++n;
        return Delay(1000);
      },
      common::Scheduler::Run::Inline);
  ASSERT_TRUE(Eventually([&] { return n == 1 && s.Idle(); }));
  advanceUntilCount(n, 2);
  EXPECT_EQ(where, "sched");
  EXPECT_EQ(s.Workers(), 0u);
}

TEST_F(SchedulerTest, CancelStopsTheRunInProgressAndWaitsForIt) {
  common::Scheduler s(opts());
  std::atomic<bool> inside{false}, left{false};
  auto id = s.Add("long", Delay(0), [&](std::stop_token st) -> Delay {
    inside = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    left = true;
    return Delay(1000);
  });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  s.Cancel(id.Id());
  EXPECT_TRUE(left) << "Cancel returned before the run ended";
  EXPECT_EQ(s.Jobs(), 0u);
  s.Cancel(id.Id());  // unknown ids are ignored
  // Cancelling itself from inside a run does not wait for itself.
  std::atomic<int> n{0};
  common::Job self;
  std::atomic<bool> added{false};
  self = s.Add("self", Delay(0), [&](std::stop_token) -> Delay {
    while (!added) std::this_thread::sleep_for(1ms);
    ++n;
    s.Cancel(self.Id());
    return Delay(0);
  });
  added = true;
  ASSERT_TRUE(Eventually([&] { return s.Jobs() == 0; }));
  clock.Advance(2s);
  ASSERT_TRUE(clock.Settle(s));
  EXPECT_EQ(n, 1);
}

TEST_F(SchedulerTest, StopEndsRunsAndRefusesNewJobs) {
  auto s = std::make_unique<common::Scheduler>(opts());
  std::atomic<bool> inside{false}, stopped{false};
  auto job11 = s->Add("long", Delay(0), [&](std::stop_token st) -> Delay {
    inside = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
    return Delay(1000);
  });
  auto job12 = s->Add("later", Delay(60000), [&](std::stop_token) -> Delay {
    ADD_FAILURE() << "ran after the stop";
    return kEnd;
  });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  s->Stop();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(s->Workers(), 0u);
  EXPECT_FALSE(s->Add("after", Delay(0), [](std::stop_token) -> Delay { return kEnd; }));
  clock.Advance(120s);
  s.reset();  // a second Stop from the destructor is harmless
}

// A Blocking job waits on a peer until released (or stopped) and then ends.
common::Scheduler::Step blockUntil(std::atomic<bool>& release, std::atomic<int>& inside) {
  return [&release, &inside](std::stop_token st) -> Delay {
    ++inside;
    while (!release && !st.stop_requested()) std::this_thread::sleep_for(1ms);
    return kEnd;
  };
}

TEST_F(SchedulerTest, BlockingRunsDoNotTakeThePoolsWorkers) {
  auto o = opts();
  o.maxWorkers = 2;
  std::atomic<int> spawned{0};
  o.spawn = refusing(0, 0, spawned);
  common::Scheduler s(o);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0}, held{0}, ticks{0};
  std::vector<common::Job> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(s.Add("peer", Delay(0), blockUntil(release, blocked), common::Scheduler::Run::Blocking));
  ASSERT_TRUE(Eventually([&] { return blocked == 3; })) << "each Blocking run gets a thread at once";
  // Periodic work still has both workers of the pool: one held by a long run, one for a tick.
  auto job13 = s.Add("held", Delay(0), blockUntil(release, held));
  auto job14 = s.Add("tick", Delay(0), [&](std::stop_token) -> Delay {
    ++ticks;
    return Delay(1000);
  });
  ASSERT_TRUE(Eventually([&] { return held == 1 && ticks == 1; }));
  for (int n = 2; n <= 4; ++n) advanceUntilCount(ticks, n);
  EXPECT_EQ(s.Workers(), 5u) << "three outside the pool, two in it";

  // Ended Blocking runs leave their workers idle; the next Blocking run takes one of them.
  release = true;
  ASSERT_TRUE(Eventually([&] { return held == 1 && s.Jobs() == 1 && s.Idle(); }));
  const int before = spawned;
  release = false;
  auto job15 = s.Add("peer", Delay(0), blockUntil(release, blocked), common::Scheduler::Run::Blocking);
  ASSERT_TRUE(Eventually([&] { return blocked == 4; }));
  EXPECT_EQ(spawned, before) << "a new thread although workers were idle";
  release = true;
}

// Quiet is what a test waits for after moving the clock (SteppingClock::Settle): false from the
// moment a run falls due until it has run and the timing thread sleeps again, wherever it runs.
TEST_F(SchedulerTest, QuietOnlyWhileNothingIsDueOrRunning) {
  using Run = common::Scheduler::Run;
  for (auto where : {Run::Worker, Run::Inline, Run::Blocking}) {
    SCOPED_TRACE(static_cast<int>(where));
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    common::Scheduler s(opts());
    auto job = s.Add("held", Delay(1000), blockUntil(release, inside), where);
    ASSERT_TRUE(clock.Settle(s));
    clock.Advance(999ms);
    EXPECT_TRUE(s.Quiet()) << "nothing is due yet";
    clock.Advance(1ms);
    EXPECT_FALSE(s.Quiet()) << "due, not run yet";
    ASSERT_TRUE(Eventually([&] { return inside == 1; }));
    EXPECT_FALSE(s.Quiet()) << "running";
    EXPECT_FALSE(clock.Settle(s, 50ms));
    release = true;
    EXPECT_TRUE(clock.Settle(s));
    EXPECT_EQ(s.Jobs(), 0u) << "the run ended its job";
  }
}

TEST_F(SchedulerTest, RefusedThreadsAreTriedAgain) {
  struct Case {
    const char* name;
    int refuseFrom, refuseTo;  // factory calls refused; call 0 is the timing thread's
    common::Scheduler::Run where;
  } cases[] = {
      {"timing thread", 0, 1, common::Scheduler::Run::Worker},
      {"first worker", 1, 4, common::Scheduler::Run::Worker},
      {"blocking run", 1, 3, common::Scheduler::Run::Blocking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::mutex linesMu;
    std::vector<std::string> lines;
    auto o = opts();
    o.spawn = refusing(c.refuseFrom, c.refuseTo, calls);
    o.report = [&](const std::string& line) {
      std::lock_guard lk(linesMu);
      lines.push_back(line);
    };
    common::Scheduler s(o);  // a refused timing thread does not throw
    std::atomic<int> n{0};
    auto job16 = s.Add("job", Delay(0), [&](std::stop_token) -> Delay {
      ++n;
      return kEnd;
    }, c.where);
    ASSERT_TRUE(Eventually([&] { return n == 1; })) << "the run was lost with its thread";
    s.Stop();
    // One line for the streak of refusals, one when a thread starts again.
    const int refused = c.refuseTo - c.refuseFrom;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("cannot start a thread: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("thread started after " + std::to_string(refused) + " refused"), std::string::npos)
        << lines[1];
  }
}

// Stop drops the runs that wait for a worker; a Cancel of one of them, coming while Stop waits for
// a run in progress, must return rather than wait for a run that never comes.
TEST_F(SchedulerTest, StopWakesACancelOfAQueuedRun) {
  auto o = opts();
  std::atomic<int> calls{0};
  o.spawn = refusing(2, 1 << 30, calls);  // the timing thread and one worker, then no thread
  auto s = std::make_unique<common::Scheduler>(o);
  std::atomic<bool> release{false}, sawStop{false}, cancelled{false};
  std::atomic<int> inside{0};
  auto job17 = s->Add("held", Delay(0), [&](std::stop_token st) -> Delay {
    ++inside;
    while (!release) {
      if (st.stop_requested()) sawStop = true;
      std::this_thread::sleep_for(1ms);
    }
    return kEnd;
  });
  ASSERT_TRUE(Eventually([&] { return inside == 1; }));
  auto queued = s->Add("queued", Delay(0), [&](std::stop_token) -> Delay {
    ADD_FAILURE() << "ran after the stop";
    return kEnd;
  });
  // A refused thread for it: the run waits in the queue.
  ASSERT_TRUE(Eventually([&] { return calls >= 3; }));
  std::thread stopper([&] { s->Stop(); });
  ASSERT_TRUE(Eventually([&] { return sawStop.load(); }));
  std::thread canceller([&] {
    s->Cancel(queued.Id());
    cancelled = true;
  });
  const bool returned = Eventually([&] { return cancelled.load(); });
  EXPECT_TRUE(returned) << "Cancel still waits";
  release = true;
  stopper.join();
  if (!returned && !Eventually([&] { return cancelled.load(); })) {
    // Stuck for good: leave the thread and the scheduler it waits on.
    canceller.detach();
    s.release();
    return;
  }
  canceller.join();
}

// The ticks keep to the monotonic clock: the wall clock stepped back an hour neither stops them,
// nor stepped forward an hour runs two at once.
TEST_F(SchedulerTest, TickerIgnoresStepsOfTheWallClock) {
  common::Scheduler s(opts());
  const int64_t mono0 = clock.MonoMillis();
  std::mutex tickMu;
  std::vector<int64_t> at;  // seconds on the monotonic clock
  auto ticker = common::AddTicker(s, "tick", 10s, 0s, &clock, [&](std::stop_token) {
    std::lock_guard lk(tickMu);
    at.push_back((clock.MonoMillis() - mono0) / 1000);
  });
  auto ticks = [&] {
    std::lock_guard lk(tickMu);
    return at;
  };
  auto advanceTo = [&](size_t n) {
    clock.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return ticks().size() >= n; })) << ticks().size() << " ticks";
  };
  ASSERT_NO_FATAL_FAILURE(advanceTo(1));
  clock.Step(-1h);
  ASSERT_NO_FATAL_FAILURE(advanceTo(2)) << "stopped by the step back";
  clock.Step(1h);
  clock.Step(1h);
  ASSERT_NO_FATAL_FAILURE(advanceTo(3));
  ASSERT_NO_FATAL_FAILURE(advanceTo(4));
  s.Stop();
  EXPECT_EQ(ticks(), (std::vector<int64_t>{10, 20, 30, 40}));
}

}  // namespace

namespace {

// A job that waits on a pipe instead of on time, on the real clock: each byte written wakes it, its
// run drains the pipe, and a job cancelled while it waits is polled no more (the pipe can close).
TEST(SchedulerWatch, ReadableDescriptorWakesTheJobOncePerWrite) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> runs{0};
  std::atomic<int> bytes{0};
  common::Scheduler sched;
  common::Job job = sched.Add("watch", {}, [&](std::stop_token) {
    char buf[64];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) bytes += static_cast<int>(n);
    ++runs;
    common::Scheduler::WatchInRun(p[0]);
    return common::Scheduler::kUntilWoken;
  });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::write(p[1], "xy", 2), 2);
    // Woken by the write, and not again while nothing is left to read: a run per write.
    ASSERT_TRUE(Eventually([&] { return bytes.load() == 2 * i; })) << i;
    ASSERT_TRUE(Eventually([&] { return sched.Idle(); }));
    EXPECT_EQ(runs.load(), i + 1);
  }
  job.Cancel();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(sched.Jobs(), 0u);
}

}  // namespace
