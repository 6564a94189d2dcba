// The outbox: collectors and plugins hand samples to a bounded queue, one consumer thread moves them
// into the current batch, and a batch leaves when it reaches package.size samples or when the batch
// timer finds it non-empty. Each batch goes to every configured destination in order (the main
// transfer service, then the gray one); the destinations retry, back off and spool.
//
// Only the consumer thread delivers. Producers never wait on it while holding a scheduler worker:
// a collection pass that finds the queue full keeps its samples and is woken when there is room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "agent/delivery/destination.h"
#include "agent/sample/metric.h"
#include "common/clock.h"
#include "common/scheduler.h"

namespace agent::delivery {

// A bounded FIFO of samples. Capacity 0 is a hand-off: one sample at a time, and a blocking put
// waits until the consumer has taken it.
class BoundedQueue {
 public:
  explicit BoundedQueue(int64_t capacity);
  // Waits while full; false when stopped or closed before the sample was queued.
  bool Put(agent::sample::MetricValue v, std::stop_token st = {});
  // Moves samples from `v`, starting at `from`, while there is room, without waiting; returns how
  // many it took. When some are left, `onRoom` is called once (outside the queue's lock, from the
  // taking thread) as soon as a sample has been taken, or when the queue closes.
  size_t Offer(agent::sample::MetricList& v, size_t from, std::function<void()> onRoom);
  // Waits while empty and `wake` is false; nullopt when woken that way, stopped or closed.
  // `remaining`, when given, receives the number of samples still queued right after this one.
  std::optional<agent::sample::MetricValue> Take(std::stop_token st, const std::atomic<bool>& wake,
                                                 size_t* remaining = nullptr);
  // Wakes a Take waiting on its `wake` flag.
  void Notify();
  size_t Len() const;
  // Wakes every waiter; later puts and offers take nothing.
  void Close();
  bool Closed() const;
  // Removes and returns everything queued.
  agent::sample::MetricList Drain();

 private:
  size_t room() const { return capacity_ < 1 ? 1 : static_cast<size_t>(capacity_); }
  // Calls the room waiters, after releasing the lock (they wake scheduler jobs).
  void wakeWaiters(std::unique_lock<std::mutex>& lk);

  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_, notEmpty_, taken_;
  std::deque<agent::sample::MetricValue> q_;
  std::vector<std::function<void()>> roomWaiters_;
  uint64_t putSeq_ = 0, takeSeq_ = 0;
  bool closed_ = false;
};

class Outbox {
 public:
  struct Options {
    common::Clock* clock = nullptr;  // nullptr: the process clock
    // The batch size, read at each test (below 1: every sample is a batch).
    std::function<int64_t()> batchSize;
  };
  // `destinations` in delivery order; each batch goes to those that are configured.
  Outbox(int64_t queueLen, std::vector<Destination*> destinations);
  Outbox(int64_t queueLen, std::vector<Destination*> destinations, Options opts);
  ~Outbox();  // stops the consumer without spooling
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the consumer thread (after a random pause of up to nine seconds) and adds the batch
  // timer to `sched` (period in seconds; below 1 taken as 60): it ticks one period plus a random
  // phase (0 to one period, drawn once) after the start, and then every period on the monotonic
  // clock. Returns at once.
  void Start(int64_t frequencySeconds, common::Scheduler& sched);
  // Starts the consumer only (tests that drive the batches themselves).
  void StartConsumer();

  // For producers on the scheduler: see BoundedQueue::Offer. After Shutdown the samples are
  // spooled at once and all of them count as taken.
  size_t Offer(agent::sample::MetricList& v, size_t from, std::function<void()> onRoom);
  // For producers on a thread of their own (plugin runs): waits while the queue is full; after
  // Shutdown the samples are spooled at once. False only when `st` stopped the wait.
  bool Submit(agent::sample::MetricList v, std::stop_token st = {});
  // For samples a stopping producer still holds: spooled at once (when spooling is on).
  void Adopt(agent::sample::MetricList v);

  // One run: delivers the current batch to each destination, then empties it (nothing when empty).
  // Called by the consumer; tests call it directly.
  void sendData();
  void appendData(agent::sample::MetricValue v);

  // Clean stop: no new attempt anywhere; the consumer ends once a call in flight returns, then the
  // current batch and every queued sample go to each destination's spool (when spooling is on).
  // Safe to call more than once.
  void Shutdown();

  size_t ItemsLen() const { return itemsLen_.load(); }
  size_t QueueLen() const { return queue_.Len(); }
  int64_t Runs() const { return runs_.load(); }

 private:
  common::Clock& clock() const { return opts_.clock ? *opts_.clock : common::DefaultClock(); }
  int64_t batchSize() const;
  void consume(std::stop_token st);
  void stopConsumer();
  void spoolEverywhere(const agent::sample::MetricList& batch);
  // Samples taken in (queued, or spooled when stopped): each configured destination counts them
  // for the pace of its resend, as they come, not as their batches get through.
  void noteIntake(size_t samples);

  const int64_t queueLen_;
  std::vector<Destination*> destinations_;
  Options opts_;
  std::mutex mu_;  // the batch; the consumer holds it through a run
  agent::sample::MetricList items_;
  std::atomic<size_t> itemsLen_{0};
  std::atomic<int64_t> runs_{0};  // runs since the last back-off evaluation
  BoundedQueue queue_;
  std::atomic<bool> flushDue_{false};  // the batch timer ticked: deliver what is in hand
  std::atomic<bool> stopped_{false};   // Shutdown has begun: producers spool directly
  std::stop_source stop_;
  std::mutex tasksMu_;
  std::jthread consumer_;
  common::Job timerJob_;
};

}  // namespace agent::delivery
