// One thread that waits on the network for the whole agent: sockets, their deadlines and the work
// other threads hand to it, instead of a thread per connection or per CPU. Built on libevent.
//
// Everything registered on the loop runs on its thread and must never block: a callback reads or
// writes what a non-blocking socket takes, arms a timer, or hands slow work to a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct event_base;
struct event;

namespace common {

class EventLoop {
 public:
  using Fn = std::function<void()>;
  using TimerId = uint64_t;

  // Starts the loop's thread, named `threadName`.
  explicit EventLoop(const char* threadName = "net");
  // Stops the thread; callbacks not yet run are dropped.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `fn` on the loop's thread, after what was posted before it. From any thread.
  void Post(Fn fn);
  // Runs `fn` on the loop's thread once `delay` has passed. From any thread. The id cancels it.
  TimerId RunAfter(std::chrono::milliseconds delay, Fn fn);
  // Keeps a timer from running. A timer that already ran, or an unknown id, is ignored. From any
  // thread; from another thread a timer running at that moment may still finish.
  void Cancel(TimerId id);
  // Runs `fn` on the loop's thread and waits for it; on the loop's thread it runs at once.
  void RunAndWait(Fn fn);
  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // For the loop's own users to register their sockets (event_new, bufferevents). Events on it are
  // added and removed on the loop's thread.
  event_base* Base() const { return base_; }

 private:
  struct Timer;
  static void onWake(int, short, void* arg);
  static void onTimer(int, short, void* arg);
  void drainPosted();

  event_base* base_ = nullptr;
  event* wake_ = nullptr;
  std::mutex mu_;
  std::vector<Fn> posted_;
  bool stopping_ = false;
  TimerId nextTimer_ = 1;
  std::map<TimerId, std::unique_ptr<Timer>> timers_;  // loop thread only
  std::thread thread_;
};

// The agent's one network loop, started on first use and kept to the end of the process.
EventLoop& NetLoop();

}  // namespace common
