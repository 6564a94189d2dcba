#include "agent/delivery/outbox.h"

#include <cstdio>

#include "common/random.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::delivery {

using agent::sample::MetricList;
using agent::sample::MetricValue;

// ---- bounded queue ----

BoundedQueue::BoundedQueue(int64_t capacity) : capacity_(capacity) {}

void BoundedQueue::wakeWaiters(std::unique_lock<std::mutex>& lk) {
  std::vector<std::function<void()>> waiters;
  waiters.swap(roomWaiters_);
  lk.unlock();
  for (auto& w : waiters) w();
}

bool BoundedQueue::Put(MetricValue v, std::stop_token st) {
  std::unique_lock lk(mu_);
  if (!notFull_.wait(lk, st, [&] { return closed_ || q_.size() < room(); })) return false;
  if (closed_) return false;
  q_.push_back(std::move(v));
  uint64_t ticket = ++putSeq_;
  notEmpty_.notify_one();
  if (capacity_ < 1) {
    // A hand-off: wait until the consumer has the sample. Once queued the sample is not lost: a
    // stop or close leaves it for Drain.
    taken_.wait(lk, st, [&] { return closed_ || takeSeq_ >= ticket; });
  }
  return true;
}

size_t BoundedQueue::Offer(MetricList& v, size_t from, std::function<void()> onRoom) {
  std::unique_lock lk(mu_);
  if (closed_) return 0;
  size_t taken = 0;
  for (size_t i = from; i < v.size() && q_.size() < room(); ++i, ++taken) {
    q_.push_back(std::move(v[i]));
    ++putSeq_;
  }
  if (taken > 0) notEmpty_.notify_one();
  if (from + taken < v.size() && onRoom) roomWaiters_.push_back(std::move(onRoom));
  return taken;
}

std::optional<MetricValue> BoundedQueue::Take(std::stop_token st, const std::atomic<bool>& wake, size_t* remaining) {
  std::unique_lock lk(mu_);
  if (!notEmpty_.wait(lk, st, [&] { return closed_ || !q_.empty() || wake.load(); })) return std::nullopt;
  if (q_.empty() || closed_) return std::nullopt;
  MetricValue v = std::move(q_.front());
  q_.pop_front();
  if (remaining) *remaining = q_.size();
  ++takeSeq_;
  notFull_.notify_one();
  taken_.notify_all();
  wakeWaiters(lk);
  return v;
}

void BoundedQueue::Notify() {
  std::lock_guard lk(mu_);
  notEmpty_.notify_all();
}

size_t BoundedQueue::Len() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

bool BoundedQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void BoundedQueue::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
  taken_.notify_all();
  wakeWaiters(lk);
}

MetricList BoundedQueue::Drain() {
  std::unique_lock lk(mu_);
  MetricList out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  takeSeq_ += q_.size();
  q_.clear();
  notFull_.notify_all();
  taken_.notify_all();
  wakeWaiters(lk);
  return out;
}

// ---- outbox ----

Outbox::Outbox(int64_t queueLen, std::vector<Destination*> destinations)
    : Outbox(queueLen, std::move(destinations), Options{}) {}

Outbox::Outbox(int64_t queueLen, std::vector<Destination*> destinations, Options opts)
    : queueLen_(queueLen), destinations_(std::move(destinations)), opts_(std::move(opts)), queue_(queueLen) {}

Outbox::~Outbox() { stopConsumer(); }

int64_t Outbox::batchSize() const { return opts_.batchSize ? opts_.batchSize() : 1; }

void Outbox::Start(int64_t frequencySeconds, common::Scheduler& sched) {
  StartConsumer();
  // A non-positive period cannot drive a timer; fall back like the other intervals.
  const std::chrono::seconds period(frequencySeconds < 1 ? 60 : frequencySeconds);
  std::lock_guard lk(tasksMu_);
  if (stop_.stop_requested()) return;
  // The tick only tells the consumer: the run itself happens there, never on a worker. Ticks that
  // come while a run is in progress fold into one. A phase of its own within the period, on the
  // monotonic clock: agents started together do not all send in the same second.
  timerJob_ = common::AddTicker(sched, "batch", period, common::RandomPhase(period), opts_.clock,
                                [this](std::stop_token) {
                                  flushDue_.store(true);
                                  queue_.Notify();
                                }, common::Scheduler::Run::Inline);
}

void Outbox::StartConsumer() {
  std::lock_guard lk(tasksMu_);
  if (consumer_.joinable() || stop_.stop_requested()) return;
  consumer_ = std::jthread([this, st = stop_.get_token()] {
    common::SetThreadName("queue");
    consume(st);
  });
}

void Outbox::consume(std::stop_token st) {
  if (!clock().SleepFor(std::chrono::seconds(common::RandInt(10)), st) || st.stop_requested()) return;
  std::printf("[cache][PackageDataTimer] start consumer data.\n");
  std::fflush(stdout);
  while (!st.stop_requested()) {
    if (flushDue_.exchange(false)) {
      if (itemsLen_.load() > 0) sendData();
      continue;
    }
    // The length is the one seen at the take: read afterwards, a producer refilling the freed slot
    // would make a full queue look over capacity and the sample would be dropped.
    size_t waiting = 0;
    auto v = queue_.Take(st, flushDue_, &waiting);
    if (!v) continue;  // the timer, or a stop (tested above)
    if (static_cast<int64_t>(waiting) < queueLen_) {
      appendData(std::move(*v));
      if (static_cast<int64_t>(itemsLen_.load()) >= batchSize()) sendData();
    } else {
      logging::ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
    }
  }
}

void Outbox::appendData(MetricValue v) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(v));
  itemsLen_.store(items_.size());
}

void Outbox::sendData() {
  int64_t now = 0;
  {
    std::lock_guard lk(mu_);
    if (items_.empty()) return;
    now = clock().Now();
    const int64_t runs = runs_.fetch_add(1) + 1;
    // Main, then gray: the order of the destinations.
    for (Destination* d : destinations_) {
      if (d->Configured()) d->Deliver(items_, now, runs, [this] { return queue_.Len(); });
    }
    items_.clear();
    itemsLen_.store(0);
  }
  if (runs_.load() < 10) return;
  for (Destination* d : destinations_) d->EvaluateBackoff(now);
  runs_.store(0);
}

void Outbox::spoolEverywhere(const MetricList& batch) {
  for (Destination* d : destinations_) {
    if (d->Configured()) d->SpoolIfEnabled(batch);
  }
}

void Outbox::noteIntake(size_t samples) {
  if (samples == 0) return;
  for (Destination* d : destinations_) {
    if (d->Configured()) d->NoteIntake(samples);
  }
}

size_t Outbox::Offer(MetricList& v, size_t from, std::function<void()> onRoom) {
  if (from >= v.size()) return 0;
  if (!stopped_.load()) {
    size_t n = queue_.Offer(v, from, std::move(onRoom));
    if (n > 0 || !queue_.Closed()) {
      noteIntake(n);
      return n;
    }
  }
  // Stopped: the samples go where the queue's go.
  MetricList rest(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(from)),
                  std::make_move_iterator(v.end()));
  spoolEverywhere(rest);
  noteIntake(rest.size());
  return rest.size();
}

bool Outbox::Submit(MetricList v, std::stop_token st) {
  noteIntake(v.size());  // queued, or spooled below
  for (size_t i = 0; i < v.size(); ++i) {
    if (stopped_.load() || !queue_.Put(v[i], st)) {
      // A closed queue (the agent stops) or a producer told to stop: what is left is spooled
      // rather than lost.
      MetricList rest(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(i)),
                      std::make_move_iterator(v.end()));
      spoolEverywhere(rest);
      return !st.stop_requested();
    }
  }
  return true;
}

void Outbox::Adopt(MetricList v) { spoolEverywhere(v); }

void Outbox::stopConsumer() {
  stop_.request_stop();
  queue_.Close();
  common::Job job;
  std::jthread consumer;
  {
    std::lock_guard lk(tasksMu_);
    std::swap(job, timerJob_);
    consumer.swap(consumer_);
  }
  job.Cancel();
  if (consumer.joinable()) consumer.join();
}

void Outbox::Shutdown() {
  // No destination starts an attempt or a pause from here on; a call in flight returns by its deadline.
  for (Destination* d : destinations_) d->RequestStop();
  stopConsumer();
  stopped_.store(true);
  std::lock_guard lk(mu_);
  for (auto& v : queue_.Drain()) items_.push_back(std::move(v));
  spoolEverywhere(items_);
  items_.clear();
  itemsLen_.store(0);
}

}  // namespace agent::delivery
