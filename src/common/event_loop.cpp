#include "common/event_loop.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <future>
#include <stdexcept>

#include "common/thread_name.h"

namespace common {

struct EventLoop::Timer {
  EventLoop* loop = nullptr;
  TimerId id = 0;
  event* ev = nullptr;
  Fn fn;
  ~Timer() {
    if (ev) event_free(ev);
  }
};

namespace {

// libevent locks its structures only once told to, before the first base is made.
void useThreads() {
  static const int once = evthread_use_pthreads();
  (void)once;
}

}  // namespace

EventLoop::EventLoop(const char* threadName) {
  useThreads();
  // Timers are armed from the clock as it is, not from the time the loop last woke: a deadline
  // never comes early.
  event_config* cfg = event_config_new();
  if (cfg) event_config_set_flag(cfg, EVENT_BASE_FLAG_NO_CACHE_TIME);
  base_ = cfg ? event_base_new_with_config(cfg) : nullptr;
  if (cfg) event_config_free(cfg);
  if (!base_) throw std::runtime_error("event_base_new failed");
  wake_ = event_new(base_, -1, EV_PERSIST, &EventLoop::onWake, this);
  // A persistent event without a socket or time-out keeps the loop waiting until it is activated.
  event_add(wake_, nullptr);
  std::string name = threadName;
  thread_ = std::thread([this, name] {
    SetThreadName(name.c_str());
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  });
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  event_base_loopbreak(base_);
  if (thread_.joinable()) thread_.join();
  timers_.clear();
  event_free(wake_);
  event_base_free(base_);
}

void EventLoop::Post(Fn fn) {
  bool first;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (first) event_active(wake_, EV_READ, 0);
}

void EventLoop::onWake(int, short, void* arg) { static_cast<EventLoop*>(arg)->drainPosted(); }

void EventLoop::drainPosted() {
  std::vector<Fn> batch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

EventLoop::TimerId EventLoop::RunAfter(std::chrono::milliseconds delay, Fn fn) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = nextTimer_++;
  }
  Post([this, id, delay, fn = std::move(fn)]() mutable {
    auto t = std::make_unique<Timer>();
    t->loop = this;
    t->id = id;
    t->fn = std::move(fn);
    t->ev = evtimer_new(base_, &EventLoop::onTimer, t.get());
    const auto ms = delay.count() < 0 ? 0 : delay.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    evtimer_add(t->ev, &tv);
    timers_[id] = std::move(t);
  });
  return id;
}

void EventLoop::onTimer(int, short, void* arg) {
  auto* t = static_cast<Timer*>(arg);
  EventLoop* loop = t->loop;
  auto it = loop->timers_.find(t->id);
  if (it == loop->timers_.end()) return;
  std::unique_ptr<Timer> owned = std::move(it->second);
  loop->timers_.erase(it);
  owned->fn();
}

void EventLoop::Cancel(TimerId id) {
  auto drop = [this, id] { timers_.erase(id); };
  if (InLoopThread()) {
    drop();
  } else {
    Post(drop);
  }
}

void EventLoop::RunAndWait(Fn fn) {
  if (InLoopThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
  }
  Post([&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

EventLoop& NetLoop() {
  // Never destroyed: connections and timers of static objects may still refer to it at exit.
  static EventLoop* loop = new EventLoop("net");
  return *loop;
}

}  // namespace common
