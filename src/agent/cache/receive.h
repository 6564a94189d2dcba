// The receive queue: collectors put samples on a bounded queue, one consumer moves them into the
// current batch, and a batch leaves when it reaches package.size samples or when the batch timer finds
// it non-empty. Each batch goes to the transfer service and then to the gray one, with retries, a
// back-off window per service, and the disk spool for what cannot be delivered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/delivery.h"
#include "agent/cache/spool.h"
#include "agent/funcs/metric.h"
#include "common/clock.h"
#include "common/scheduler.h"

namespace agent::cache {

// Delivery state shared by every sendData run; counters since the last back-off evaluation, and the
// back-off window (start in epoch seconds, length in seconds; 0 when none) per service.
extern std::atomic<int64_t> ReqCount;
extern std::atomic<int64_t> SuccessCount;
extern std::atomic<int64_t> FailedCount;
extern std::atomic<int64_t> SuccessCountGray;
extern std::atomic<int64_t> FailedCountGray;
extern std::atomic<int64_t> StartSleepTime;
extern std::atomic<int64_t> SleepTime;
extern std::atomic<int64_t> StartSleepTimeGray;
extern std::atomic<int64_t> SleepTimeGray;

// A bounded FIFO of samples. Capacity 0 is a hand-off: a put waits until the consumer has taken it.
class BoundedQueue {
 public:
  explicit BoundedQueue(int64_t capacity);
  // Waits while full; false when stopped or closed before the sample was queued.
  bool Put(agent::funcs::MetricValue v, std::stop_token st = {});
  // Waits while empty; nullopt when stopped or closed. `remaining`, when given, receives the number
  // of samples still queued right after this one was taken.
  std::optional<agent::funcs::MetricValue> Take(std::stop_token st = {}, size_t* remaining = nullptr);
  size_t Len() const;
  // Wakes every waiter; later puts fail.
  void Close();
  // Removes and returns everything queued.
  std::vector<agent::funcs::MetricValue> Drain();

 private:
  size_t room() const { return capacity_ < 1 ? 1 : static_cast<size_t>(capacity_); }
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_, notEmpty_, taken_;
  std::deque<agent::funcs::MetricValue> q_;
  uint64_t putSeq_ = 0, takeSeq_ = 0;
  bool closed_ = false;
};

class ReceiveData {
 public:
  struct Options {
    Sender sender;                   // empty members fall back to the transfer client
    common::Clock* clock = nullptr;  // nullptr: the process clock
    Spool* spool = nullptr;          // nullptr: DefaultSpool()
  };
  explicit ReceiveData(int64_t queueLen);
  ReceiveData(int64_t queueLen, Options opts);
  ~ReceiveData();  // stops the tasks without spooling
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Starts the consumer task; returns at once.
  void StoreMetricValue(int64_t queueLen);
  // Adds the batch timer's job to `sched` (period in seconds; below 1 taken as 60): every period a
  // batch in hand is sent; returns at once.
  void PackageDataTimer(int64_t seconds, common::Scheduler& sched = common::Background());

  // Producers: puts a sample on the receive queue, waiting while it is full. False once stopped.
  bool Put(agent::funcs::MetricValue v, std::stop_token st = {});
  void appendData(agent::funcs::MetricValue v);
  // Delivers and then empties the current batch (nothing when it is empty).
  void sendData();
  // Appends the current batch to the current spool file of `dir`; the caller holds the lock.
  void startToStore(const std::string& dir);

  // Clean stop: stops the consumer and the timer (cutting short any retry pause), then spools the
  // current batch and the queued samples. Safe to call more than once.
  void Shutdown();
  // Spools the current batch and the queued samples when resend.enabled is on (to the gray spool
  // directory too when a gray service is configured), then empties them.
  void FlushToSpool();

  size_t ItemsLen() const { return itemsLen_.load(); }
  size_t QueueLen() const { return queue_.Len(); }

 private:
  common::Clock& clock() const { return opts_.clock ? *opts_.clock : common::DefaultClock(); }
  Spool& spool() const { return opts_.spool ? *opts_.spool : DefaultSpool(); }
  bool pause(int64_t seconds);
  // Up to three attempts of `call`; true on success. Spools to *spoolDir after the last failure when
  // spooling is on (`spoolDir` not null).
  template <class Call>
  bool attempts(Call&& call, std::atomic<int64_t>& retries, std::atomic<int64_t>& ok, std::atomic<int64_t>& failed,
                const char* failText, const std::string* spoolDir);
  void stopTasks();

  Options opts_;
  std::mutex mu_;  // guards items_; held through a whole delivery
  agent::funcs::MetricList items_;
  std::atomic<size_t> itemsLen_{0};
  BoundedQueue queue_;
  std::stop_source stop_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  common::Scheduler* timerSched_ = nullptr;
  common::Scheduler::JobId timerJob_ = 0;
};

// Evaluates the back-off after a sendData run that started at `now` (seconds). Exposed for tests.
void evaluateBackoff(int64_t now);
// Resets the delivery state (tests).
void ResetDeliveryState();

// The one receive queue of the agent, created at start by the entry.
extern std::shared_ptr<ReceiveData> ReceiveDataCache;
std::shared_ptr<ReceiveData> NewReceiveData(int64_t queueLen);

}  // namespace agent::cache
