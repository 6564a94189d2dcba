/*
 * Carries samples from producers to two delivery services or to the spool. Put fills the queue, a
 * consumer thread moves samples into items_, and sendData, called by that thread on size or by the
 * timer job on time, delivers the batch under mu_ and then lets evaluateBackoff adjust the
 * windows. The counters and windows are process-wide atomics, so every ReceiveData shares them.
 * Shutdown must end both tasks before it spools, or a sample in transit could be missed.
 */
#include "agent/cache/receive.h"

#include <chrono>
#include <cstdio>

#include "agent/config/config.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::cache {

using agent::funcs::MetricList;
using agent::funcs::MetricValue;

std::atomic<int64_t> ReqCount{0};
std::atomic<int64_t> SuccessCount{0};
std::atomic<int64_t> FailedCount{0};
std::atomic<int64_t> SuccessCountGray{0};
std::atomic<int64_t> FailedCountGray{0};
std::atomic<int64_t> StartSleepTime{0};
std::atomic<int64_t> SleepTime{0};
std::atomic<int64_t> StartSleepTimeGray{0};
std::atomic<int64_t> SleepTimeGray{0};

std::shared_ptr<ReceiveData> ReceiveDataCache;

std::shared_ptr<ReceiveData> NewReceiveData(int64_t queueLen) { return std::make_shared<ReceiveData>(queueLen); }

// ---- bounded queue ----

BoundedQueue::BoundedQueue(int64_t capacity) : capacity_(capacity) {}

bool BoundedQueue::Put(MetricValue v, std::stop_token st) {
  std::unique_lock lk(mu_);
  // The wait gives back the condition's value, so a stop request refuses the sample only if there
  // is no room; a closed queue refuses it in any case.
  if (!notFull_.wait(lk, st, [&] { return closed_ || q_.size() < room(); })) return false;
  if (closed_) return false;
  q_.push_back(std::move(v));
  // Samples leave in the order they came, so the fifth one queued has been taken once takeSeq_
  // reaches 5.
  uint64_t ticket = ++putSeq_;
  notEmpty_.notify_one();
  if (capacity_ < 1) {
    // A hand-off: wait until the consumer has the sample. Once queued the sample is not lost: a
    // stop or close leaves it for Drain.
    taken_.wait(lk, st, [&] { return closed_ || takeSeq_ >= ticket; });
  }
  return true;
}

std::optional<MetricValue> BoundedQueue::Take(std::stop_token st, size_t* remaining) {
  std::unique_lock lk(mu_);
  // A stopped or closed queue still hands out what it holds; nullopt comes only when nothing is
  // left.
  if (!notEmpty_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
  if (q_.empty()) return std::nullopt;
  MetricValue v = std::move(q_.front());
  q_.pop_front();
  if (remaining) *remaining = q_.size();
  ++takeSeq_;
  notFull_.notify_one();
  // Wakes all, since each hand-off producer waits for its own ticket and a single wake-up could
  // reach the wrong one.
  taken_.notify_all();
  return v;
}

size_t BoundedQueue::Len() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void BoundedQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
  taken_.notify_all();
}

std::vector<MetricValue> BoundedQueue::Drain() {
  std::lock_guard lk(mu_);
  std::vector<MetricValue> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  // Counts the drained samples as taken, which releases hand-off producers still waiting on their
  // tickets.
  takeSeq_ += q_.size();
  q_.clear();
  notFull_.notify_all();
  taken_.notify_all();
  return out;
}

// ---- receive data ----

ReceiveData::ReceiveData(int64_t queueLen) : ReceiveData(queueLen, Options{}) {}

ReceiveData::ReceiveData(int64_t queueLen, Options opts) : opts_(std::move(opts)), queue_(queueLen) {
  Sender def = DefaultSender();
  if (!opts_.sender.Update) opts_.sender.Update = def.Update;
  if (!opts_.sender.UpdateGary) opts_.sender.UpdateGary = def.UpdateGary;
}

ReceiveData::~ReceiveData() { stopTasks(); }

// The stop request cuts pauses short and Close wakes the waiters on the queue. The handles are
// swapped out under the lock but waited for without it, and a second call finds nothing left to
// end.
void ReceiveData::stopTasks() {
  stop_.request_stop();
  queue_.Close();
  std::vector<std::jthread> tasks;
  common::Scheduler* sched = nullptr;
  common::Scheduler::JobId job = 0;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
    std::swap(sched, timerSched_);
    std::swap(job, timerJob_);
  }
  if (sched) sched->Cancel(job);  // waits for a batch being sent
  tasks.clear();  // joins
}

bool ReceiveData::pause(int64_t seconds) {
  auto st = stop_.get_token();
  if (st.stop_requested()) return false;
  if (seconds <= 0) return true;
  return clock().SleepFor(std::chrono::seconds(seconds), st);
}

void ReceiveData::StoreMetricValue(int64_t queueLen) {
  std::lock_guard lk(tasksMu_);
  auto st = stop_.get_token();
  tasks_.emplace_back([this, queueLen, st] {
    common::SetThreadName("queue");
    if (!pause(RandInt(10))) return;
    std::printf("[cache][PackageDataTimer] start consumer data.\n");
    std::fflush(stdout);
    for (;;) {
      // The length is the one seen at the take: read afterwards, a producer refilling the freed slot
      // would make a full queue look over capacity and the sample would be dropped.
      size_t waiting = 0;
      auto v = queue_.Take(st, &waiting);
      if (!v) return;
      if (static_cast<int64_t>(waiting) < queueLen) {
        appendData(std::move(*v));
        // Runs on the consumer thread: during a slow delivery nothing is taken, the queue fills
        // and producers wait in Put.
        if (static_cast<int64_t>(itemsLen_.load()) >= agent::config::Config()->Package.Size) sendData();
      } else {
        logging::ERRORF("[cache][StoreMetricValue] receiveQueue len exceed!");
      }
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t seconds, common::Scheduler& sched) {
  // A non-positive period cannot drive a timer; fall back like the other intervals.
  if (seconds < 1) seconds = 60;
  std::lock_guard lk(tasksMu_);
  // stopTasks requests the stop before it takes this lock, so either the request is seen here or
  // stopTasks finds the job and cancels it.
  if (stop_.stop_requested()) return;
  timerSched_ = &sched;
  timerJob_ = common::AddTicker(sched, "batch", seconds * 1000, 0, opts_.clock, [this](std::stop_token) {
    if (itemsLen_.load() > 0) sendData();
  });
}

bool ReceiveData::Put(MetricValue v, std::stop_token st) { return queue_.Put(std::move(v), st); }

void ReceiveData::appendData(MetricValue v) {
  std::lock_guard lk(mu_);
  items_.push_back(std::move(v));
  itemsLen_.store(items_.size());
}

void ReceiveData::startToStore(const std::string& dir) { spool().startToStore(dir, items_); }

// Pauses 0 to 4 seconds before the second attempt and 0 to 29 before the third. failed counts
// attempts, not batches: a batch that succeeds on the third try adds two failures and one success.
template <class Call>
bool ReceiveData::attempts(Call&& call, std::atomic<int64_t>& retries, std::atomic<int64_t>& ok,
                           std::atomic<int64_t>& failed, const char* failText, const std::string* spoolDir) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      retries.fetch_add(1);
      // A stop cuts the pause short; the batch then counts as undelivered.
      if (!pause(RandInt(i == 1 ? 5 : 30))) break;
    }
    common::Status s = call(i);
    if (s.ok()) {
      ok.fetch_add(1);
      return true;
    }
    failed.fetch_add(1);
    logging::ERROR(failText, i);
  }
  // Spooling on: an unset directory is reported (and the batch dropped) by the spool itself.
  if (spoolDir) startToStore(*spoolDir);
  return false;
}

void ReceiveData::sendData() {
  int64_t now = 0;
  {
    std::lock_guard lk(mu_);
    // The size and time triggers test the length without the lock; the one that comes second finds
    // the batch already gone and has nothing to deliver.
    if (items_.empty()) return;
    // Taken once, before any delivery, so both windows and the later evaluation judge the batch by
    // its start, however long the calls take.
    now = clock().Now();
    ReqCount.fetch_add(1);
    auto cfg = agent::config::Config();
    const auto& r = cfg->Resender;

    int64_t start = StartSleepTime.load(), len = SleepTime.load();
    // With a window opened at 1000 for 30 seconds, a batch at 1020 goes straight to the spool and
    // one at 1030 is tried again.
    if (start > 0 && len > 0 && now - start < len) {
      startToStore(r.Datadir);
    } else {
      attempts([&](int i) { return opts_.sender.Update(items_, i); }, TransferRetryNum, SuccessCount, FailedCount,
               "[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ",
               r.Enabled ? &r.Datadir : nullptr);
    }

    int64_t gstart = StartSleepTimeGray.load(), glen = SleepTimeGray.load();
    if (gstart > 0 && glen > 0 && now - gstart < glen) {
      std::printf("===>[gray] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep time: %lld\n",
                  (long long)ReqCount.load(), (long long)SuccessCountGray.load(), (long long)FailedCountGray.load(),
                  (long long)gstart, (long long)glen);
      std::fflush(stdout);
      startToStore(r.Datadirgray);
    } else if (!cfg->Transfer.Gray.empty()) {
      attempts([&](int) { return opts_.sender.UpdateGary(items_); }, TransferGrayRetryNum, SuccessCountGray,
               FailedCountGray, "[grpc][sendData] sender to transfer gray failed, retry ",
               r.Enabled ? &r.Datadirgray : nullptr);
    }
    items_.clear();
    itemsLen_.store(0);
  }
  evaluateBackoff(now);
}

namespace {
// Without a failure, or while the window is still open, nothing changes. Otherwise one success
// clears the window, and failures alone open a new one at now: 30 seconds, then 60, 120 and 300,
// where it stays.
void evaluateOne(int64_t now, std::atomic<int64_t>& failed, std::atomic<int64_t>& ok, std::atomic<int64_t>& start,
                 std::atomic<int64_t>& len) {
  if (failed.load() <= 0 || now - start.load() <= len.load()) return;
  if (ok.load() > 0) {
    start.store(0);
    len.store(0);
    return;
  }
  start.store(now);
  switch (len.load()) {
    case 0: len.store(30); break;
    case 30: len.store(60); break;
    case 60: len.store(120); break;
    case 120: len.store(300); break;
    default: break;
  }
}
}  // namespace

// Waits for ten batches, so nine failed ones in a row change nothing and the tenth may open a
// window. The counters are zeroed only after both services are judged, so each round starts
// afresh.
void evaluateBackoff(int64_t now) {
  if (ReqCount.load() < 10) return;
  evaluateOne(now, FailedCount, SuccessCount, StartSleepTime, SleepTime);
  evaluateOne(now, FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray);
  ReqCount.store(0);
  SuccessCount.store(0);
  FailedCount.store(0);
  SuccessCountGray.store(0);
  FailedCountGray.store(0);
}

void ResetDeliveryState() {
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray, &StartSleepTime,
                  &SleepTime, &StartSleepTimeGray, &SleepTimeGray, &TransferRetryNum, &TransferGrayRetryNum})
    c->store(0);
}

void ReceiveData::FlushToSpool() {
  std::lock_guard lk(mu_);
  // Queued samples go behind the batch, which holds the older ones, so the spool keeps their
  // order.
  for (auto& v : queue_.Drain()) items_.push_back(std::move(v));
  auto cfg = agent::config::Config();
  if (!items_.empty() && cfg->Resender.Enabled) {
    startToStore(cfg->Resender.Datadir);
    if (!cfg->Transfer.Gray.empty()) startToStore(cfg->Resender.Datadirgray);
  }
  items_.clear();
  itemsLen_.store(0);
}

// Joining first lets the consumer finish with a sample it has just taken, so the flush finds it in
// items_.
void ReceiveData::Shutdown() {
  stopTasks();
  FlushToSpool();
}

}  // namespace agent::cache
