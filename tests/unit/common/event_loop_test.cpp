/*
 * Drives a real event loop from the test's thread and checks order, timers, cancelling and
 * shutdown. Callbacks run on the loop's own thread and write to the test's locals, so results are
 * read only after a future or an empty RunAndWait shows that earlier work is done.
 */
#include "common/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PostedWorkRunsInOrderOnTheLoopsThread) {
  common::EventLoop loop("looptest");
  std::vector<int> seen;
  std::promise<std::thread::id> where;
  for (int i = 0; i < 100; ++i) loop.Post([&seen, i] { seen.push_back(i); });
  // Posted last, so once its future is ready all 100 pushes have finished and the unlocked vector
  // can be read.
  loop.Post([&] { where.set_value(std::this_thread::get_id()); });
  const auto id = where.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  loop.RunAndWait([&] { EXPECT_TRUE(loop.InLoopThread()); });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(loop.InLoopThread());
}

TEST(EventLoop, TimersRunOnceAfterTheirDelayUnlessCancelled) {
  common::EventLoop loop;
  std::atomic<int> early{0}, late{0}, cancelled{0};
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::duration> lateAt;
  loop.RunAfter(300ms, [&] {
    late++;
    lateAt.set_value(std::chrono::steady_clock::now() - start);
  });
  loop.RunAfter(0ms, [&] { early++; });
  const auto id = loop.RunAfter(100ms, [&] { cancelled++; });
  loop.Cancel(id);
  const auto waited = lateAt.get_future().get();
  EXPECT_GE(waited, 300ms);
  // At least 450 ms after the start, well past the cancelled timer's 100 ms.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(late.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
  loop.Cancel(id);  // again, and after it would have run: ignored
}

TEST(EventLoop, ManyThreadsPostAtOnce) {
  common::EventLoop loop;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) loop.Post([&] { ran++; });
    });
  }
  for (auto& p : posters) p.join();
  // Every post was queued before the joins returned, so this empty task runs behind all 8 * 1000.
  loop.RunAndWait([] {});
  EXPECT_EQ(ran.load(), 8000);
}

TEST(EventLoop, StoppingWithTimersPendingDropsThem) {
  // Declared outside the block to outlive the loop that refers to it.
  std::atomic<int> ran{0};
  {
    common::EventLoop loop;
    loop.RunAfter(10s, [&] { ran++; });
    loop.RunAndWait([] {});
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
