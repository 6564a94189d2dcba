#include "common/scheduler.h"

#include "common/random.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/thread_name.h"

namespace common {

struct Scheduler::Entry {
  JobId id = 0;
  std::string name;
  Step step;
  std::stop_source stop;
  int64_t due = 0;       // monotonic ms of the next run; kNever: only when woken
  std::chrono::steady_clock::time_point queuedAt;
  bool queued = false;   // in ready_ or running
  bool ended = false;    // cancelled or finished: no further run
  bool woken = false;    // woken while queued or running: the next run follows at once
  Scheduler::Run where = Scheduler::Run::Worker;
  int fd = -1;           // readable: wakes the job (WatchInRun); written only by its own run
};

namespace {
// The job a worker runs now, so that Cancel from inside a run does not wait for itself.
thread_local const void* tCurrentJob = nullptr;
constexpr const char* kIdleName = "work";
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// The monotonic ms a delay from `now` falls due.
int64_t dueAfter(int64_t now, Scheduler::Delay d) {
  if (d == Scheduler::kUntilWoken) return kNever;
  return now + std::max<int64_t>(0, d.count());
}
// A run that waited this long for a worker gets a new one (up to the bound). Short runs that are
// due together thus share one worker instead of starting one thread each.
constexpr std::chrono::milliseconds kSpawnAfter{20};
// Blocking runs are a handful by construction; the bound only keeps a fault from starting threads
// without end. Beyond it they wait for a worker and count against maxWorkers like any run.
constexpr size_t kMaxOutsidePool = 32;
// After a refused thread the next try waits 20 ms, doubling up to a second: the refusal (a process
// limit, memory) usually lasts a while, and each try costs a failed clone.
constexpr std::chrono::milliseconds kSpawnRetryMax{1000};
}  // namespace

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options o) : opt_(std::move(o)) {
  if (opt_.maxWorkers < 1) opt_.maxWorkers = 1;
  report_ = opt_.report;
  // A refused timing thread is not thrown to the owner (the process scheduler is made on first use,
  // anywhere): Add and Wake try again, and the jobs wait for it.
  std::unique_lock lk(mu_);
  startTimerLocked();
  flushReport(lk);
}

Scheduler::~Scheduler() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Clock& Scheduler::clock() const {
  // Not the replaceable process clock: a sleep in progress must never be left on a clock object
  // that a test has swapped out and destroyed.
  static Clock real;
  return opt_.clock ? *opt_.clock : real;
}

std::thread Scheduler::startThread(std::function<void()> body) {
  return opt_.spawn ? opt_.spawn(std::move(body)) : std::thread(std::move(body));
}

void Scheduler::startTimerLocked() {
  if (timer_.joinable() || stopping_) return;
  try {
    timer_ = startThread([this] {
      SetThreadName(opt_.name);
      timingLoop();
    });
  } catch (const std::exception& e) {
    // No back-off here: only an Add or a Wake tries again, and those are rare.
    spawnFailedLocked(e.what(), std::chrono::steady_clock::now());
    return;
  }
  spawnSucceededLocked();
}

void Scheduler::spawnFailedLocked(const char* what, std::chrono::steady_clock::time_point now) {
  if (spawnFailures_ == 0) {
    pendingReport_.push_back(std::string("[scheduler][") + opt_.name + "] cannot start a thread: " + what +
                             "; due runs wait and it is tried again");
  }
  ++spawnFailures_;
  auto pause = kSpawnAfter * (1 << std::min(spawnFailures_ - 1, 6));
  nextSpawnTry_ = now + std::min<std::chrono::milliseconds>(pause, kSpawnRetryMax);
}

void Scheduler::spawnSucceededLocked() {
  if (spawnFailures_ == 0) return;
  pendingReport_.push_back(std::string("[scheduler][") + opt_.name + "] thread started after " +
                           std::to_string(spawnFailures_) + " refused");
  spawnFailures_ = 0;
}

void Scheduler::flushReport(std::unique_lock<std::mutex>& lk) {
  if (pendingReport_.empty()) return;
  std::vector<std::string> lines;
  lines.swap(pendingReport_);
  ReportFn report = report_;
  lk.unlock();
  for (const auto& line : lines) {
    if (report) {
      report(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  lk.lock();
}

void Scheduler::SetReport(ReportFn report) {
  std::lock_guard lk(mu_);
  report_ = std::move(report);
}

void Scheduler::wakeLocked() {
  woken_ = true;
  wake_.request_stop();
  timerCv_.notify_all();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
}

void Scheduler::WatchInRun(int fd) {
  // The running job's entry is not read by the timing thread until the run ends (it is queued), and
  // the end of the run publishes the field under the lock.
  if (auto* job = static_cast<Entry*>(const_cast<void*>(tCurrentJob))) job->fd = fd;
}

bool Scheduler::pollLocked(std::unique_lock<std::mutex>& lk, int64_t waitMs) {
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  std::vector<JobId> ids{0};
  for (auto& [id, job] : jobs_) {
    if (job->fd < 0 || job->queued || job->ended) continue;
    fds.push_back({job->fd, POLLIN, 0});
    ids.push_back(id);
  }
  lk.unlock();
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(waitMs, 3'600'000)));
  if (fds[0].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
  }
  lk.lock();
  if (n <= 0) return false;
  bool any = false;
  const int64_t now = clock().MonoMillis();
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    auto it = jobs_.find(ids[i]);
    // A job that ended, or moved to another descriptor, while the poll slept is left alone.
    if (it == jobs_.end() || it->second->ended || it->second->fd != fds[i].fd) continue;
    if (it->second->queued) {
      it->second->woken = true;
    } else {
      it->second->due = now;
    }
    any = true;
  }
  return any;
}

Job Scheduler::Add(const std::string& name, Delay firstDelay, Step step, Run where) {
  auto job = std::make_shared<Entry>();
  job->where = where;
  job->name = name;
  job->step = std::move(step);
  job->due = dueAfter(clock().MonoMillis(), firstDelay);
  std::unique_lock lk(mu_);
  if (stopping_) return Job();
  job->id = nextId_++;
  jobs_[job->id] = job;
  startTimerLocked();
  wakeLocked();
  const JobId id = job->id;
  flushReport(lk);
  return Job(alive_, id);
}

void Job::Cancel() {
  if (id_ == 0) return;
  if (auto s = sched_.lock()) (*s)->Cancel(id_);
  id_ = 0;
  sched_.reset();
}

void Job::Wake() const {
  if (id_ == 0) return;
  if (auto s = sched_.lock()) (*s)->Wake(id_);
}

void Scheduler::Cancel(JobId id) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto job = it->second;
  job->ended = true;
  job->stop.request_stop();
  if (job->fd >= 0) wakeLocked();  // the timing thread stops polling the descriptor
  if (!job->queued) {
    jobs_.erase(it);
    return;
  }
  // Queued but not started: dropped from the queue; running: waited for.
  auto q = std::find(ready_.begin(), ready_.end(), job);
  if (q != ready_.end()) {
    ready_.erase(q);
    jobs_.erase(it);
    return;
  }
  if (tCurrentJob == job.get()) return;  // the worker drops it when the run returns
  doneCv_.wait(lk, [&] { return !jobs_.count(id); });
}

void Scheduler::Wake(JobId id) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->ended) return;
  auto& job = *it->second;
  if (job.queued) {
    job.woken = true;
    return;
  }
  job.due = clock().MonoMillis();
  startTimerLocked();
  wakeLocked();
  flushReport(lk);
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      stopping_ = true;
      for (auto& [id, job] : jobs_) {
        job->ended = true;
        job->stop.request_stop();
      }
      // Runs that no worker took never start: they are dropped like runs that end, so that a
      // Cancel waiting for one returns.
      for (auto& job : ready_) {
        job->queued = false;
        jobs_.erase(job->id);
      }
      ready_.clear();
      doneCv_.notify_all();
      wakeLocked();
      for (auto& w : workers_) w->cv.notify_all();
    }
  }
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
    idleWorkers_.clear();
  }
  for (auto& w : workers) {
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
      continue;
    }
    w->thread.join();
  }
  std::lock_guard lk(mu_);
  jobs_.clear();
  doneCv_.notify_all();
}

size_t Scheduler::Workers() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& w : workers_) n += w->done ? 0 : 1;
  return n;
}

bool Scheduler::Idle() const {
  std::lock_guard lk(mu_);
  return ready_.empty() && running_ == 0;
}

bool Scheduler::Quiet() const {
  std::lock_guard lk(mu_);
  if (!ready_.empty() || running_ != 0) return false;
  if (stopping_) return true;
  return !looking_ && !woken_ && sleepUntil_ > clock().MonoMillis();
}

size_t Scheduler::Jobs() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void Scheduler::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    // The worker has left its loop and needs the lock no more; joining waits for its last instructions.
    (*it)->thread.join();
    it = workers_.erase(it);
  }
}

void Scheduler::handLocked(Worker* w, std::shared_ptr<Entry> job) {
  w->outsidePool = job->where == Run::Blocking && outsidePool_ < kMaxOutsidePool;
  if (w->outsidePool) ++outsidePool_;
  w->job = std::move(job);
  ++running_;
}

void Scheduler::dispatchLocked() {
  // The most recently idle worker first: the others stay idle and end, so a quiet agent keeps few.
  while (!ready_.empty() && !idleWorkers_.empty()) {
    Worker* w = idleWorkers_.back();
    idleWorkers_.pop_back();
    handLocked(w, std::move(ready_.front()));
    ready_.pop_front();
    w->cv.notify_one();
  }
}

bool Scheduler::spawnLocked(size_t at, std::chrono::steady_clock::time_point now) {
  if (spawnFailures_ > 0 && now < nextSpawnTry_) return false;
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  try {
    // The new thread waits for the lock held here, so it finds its run handed to it.
    w->thread = startThread([this, raw] { workerLoop(raw); });
  } catch (const std::exception& e) {
    spawnFailedLocked(e.what(), now);
    return false;
  }
  spawnSucceededLocked();
  handLocked(raw, std::move(ready_[at]));
  ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(at));
  workers_.push_back(std::move(w));
  return true;
}

void Scheduler::startBlockingLocked(std::chrono::steady_clock::time_point now) {
  for (size_t i = 0; i < ready_.size() && outsidePool_ < kMaxOutsidePool;) {
    if (ready_[i]->where != Run::Blocking) {
      ++i;
      continue;
    }
    if (!spawnLocked(i, now)) return;  // refused: the next look tries again
  }
}

void Scheduler::timingLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    looking_ = true;
    const int64_t now = clock().MonoMillis();
    int64_t next = std::numeric_limits<int64_t>::max();
    // Due runs go to the workers in order of their due time.
    std::vector<std::shared_ptr<Entry>> due;
    for (auto& [id, job] : jobs_) {
      if (job->queued || job->ended) continue;
      if (job->due <= now) {
        due.push_back(job);
      } else {
        next = std::min(next, job->due);
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    const auto realNow = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Entry>> inlineDue;
    for (auto& job : due) {
      if (job->where == Run::Inline) {
        job->queued = true;
        inlineDue.push_back(job);
        continue;
      }
      job->queued = true;
      job->queuedAt = realNow;
      ready_.push_back(job);
    }
    dispatchLocked();
    reapLocked();
    startBlockingLocked(realNow);
    if (!inlineDue.empty()) {
      runInline(lk, inlineDue);
      continue;  // time has moved: look again
    }
    if (!pendingReport_.empty()) {
      flushReport(lk);
      continue;
    }
    woken_ = false;
    sleepUntil_ = 0;  // until it sleeps again, every change wakes it
    if (!ready_.empty()) {
      // Runs wait for a worker: start one when the pool has none, or when the oldest run has
      // waited long enough; then look again shortly (real time, whatever clock times the jobs).
      // Blocking runs left here wait for a refused thread or beyond their bound: they take the
      // pool's rules.
      const size_t pool = poolWorkersLocked();
      if (pool < opt_.maxWorkers && (pool == 0 || realNow - ready_.front()->queuedAt >= kSpawnAfter)) {
        spawnLocked(0, realNow);
        flushReport(lk);
      }
      timerCv_.wait_for(lk, kSpawnAfter, [&] { return stopping_ || woken_; });
      continue;
    }
    // An hour at most, so that a clock that jumps cannot park the loop for ever.
    const int64_t wait = next == std::numeric_limits<int64_t>::max() ? 3'600'000 : std::min<int64_t>(next - now, 3'600'000);
    sleepUntil_ = now + wait;
    looking_ = false;
    bool watching = false;
    for (auto& [id, job] : jobs_) watching = watching || (job->fd >= 0 && !job->queued && !job->ended);
    if (watching && wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watching && wakeFd_ >= 0) {
      // Jobs wait on descriptors: one poll waits for them, for the next due run and for wakes.
      const bool ready = pollLocked(lk, opt_.clock ? 0 : wait);
      if (!opt_.clock || ready) continue;
    }
    if (!opt_.clock) {
      // The real clock: a plain timed wait on the scheduler's own lock, the cheapest way to sleep.
      timerCv_.wait_for(lk, std::chrono::milliseconds(wait), [&] { return stopping_ || woken_; });
      continue;
    }
    // An injected clock decides itself how time passes; its sleep is cut short through a stop token.
    wake_ = std::stop_source();
    auto token = wake_.get_token();
    lk.unlock();
    clock().SleepUntilMono(now + wait, token);
    lk.lock();
  }
  flushReport(lk);  // what the last look found
}

void Scheduler::workerLoop(Worker* w) {
  SetThreadName(kIdleName);
  std::unique_lock lk(mu_);
  for (;;) {
    if (!w->job && !stopping_) {
      if (!ready_.empty()) {
        handLocked(w, std::move(ready_.front()));
        ready_.pop_front();
      } else {
        idleWorkers_.push_back(w);
        w->cv.wait_for(lk, opt_.workerIdle, [&] { return stopping_ || w->job != nullptr; });
        if (!w->job) {
          // Idle for long enough (or stopping): leave.
          auto it = std::find(idleWorkers_.begin(), idleWorkers_.end(), w);
          if (it != idleWorkers_.end()) idleWorkers_.erase(it);
          break;
        }
      }
    }
    if (!w->job) break;  // stopping
    auto job = std::move(w->job);
    w->job = nullptr;
    Delay delay = kEnd;
    if (!job->ended && !stopping_) {
      lk.unlock();
      SetThreadName(job->name.c_str());
      tCurrentJob = job.get();
      delay = job->step(job->stop.get_token());
      tCurrentJob = nullptr;
      SetThreadName(kIdleName);
      lk.lock();
    }
    --running_;
    if (w->outsidePool) --outsidePool_;
    w->outsidePool = false;
    finishLocked(job, delay);
  }
  w->done = true;
}

void Scheduler::finishLocked(const std::shared_ptr<Entry>& job, Delay delay) {
  job->queued = false;
  if (job->ended || delay < Delay::zero() || stopping_) {
    job->ended = true;
    jobs_.erase(job->id);
    doneCv_.notify_all();
  } else {
    if (job->woken) delay = Delay::zero();
    job->woken = false;
    job->due = dueAfter(clock().MonoMillis(), delay);
    // The timing thread needs to hear of it only when it sleeps past the new due time, or when the
    // job waits on a descriptor that its poll must take up again.
    if (job->due < sleepUntil_ || sleepUntil_ == 0 || job->fd >= 0) wakeLocked();
  }
}

void Scheduler::runInline(std::unique_lock<std::mutex>& lk, std::vector<std::shared_ptr<Entry>>& due) {
  for (auto& job : due) {
    Delay delay = kEnd;
    if (!job->ended && !stopping_) {
      lk.unlock();
      tCurrentJob = job.get();
      delay = job->step(job->stop.get_token());
      tCurrentJob = nullptr;
      lk.lock();
    }
    finishLocked(job, delay);
  }
}

Scheduler& Background() {
  // Never destroyed: main stops it; jobs must not run during static destruction.
  static auto* s = new Scheduler;
  return *s;
}

Job AddTicker(Scheduler& sched, const std::string& name, Scheduler::Delay period, Scheduler::Delay startDelay,
              Clock* clock, std::function<void(std::stop_token)> tick, Scheduler::Run where) {
  using Delay = Scheduler::Delay;
  const int64_t periodMs = std::max<int64_t>(1, period.count());
  const int64_t startMs = std::max<int64_t>(0, startDelay.count());
  if (!clock) clock = &sched.TimeSource();
  Clock& start = *clock;
  auto cadence = std::make_shared<Cadence>(periodMs, start.MonoMillis() + startMs);
  return sched.Add(name, Delay(startMs + periodMs), [=, tick = std::move(tick)](std::stop_token st) -> Delay {
    Clock& c = *clock;
    Cadence* cad = cadence.get();
    if (int64_t wait = cad->Until(c.MonoMillis()); wait > 0) return Delay(wait);
    cad->Begin();
    tick(st);
    cad->End(c.MonoMillis());
    return Delay(std::max<int64_t>(0, cad->Until(c.MonoMillis())));
  }, where);
}

Scheduler::Delay RandomPhase(Scheduler::Delay period) { return Scheduler::Delay(RandInt(period.count())); }

Cadence::Cadence(int64_t periodMs, int64_t startMs) : period_(periodMs < 1 ? 1 : periodMs), next_(startMs + period_) {}

int64_t Cadence::Until(int64_t nowMs) const { return pending_ ? 0 : next_ - nowMs; }

void Cadence::Begin() {
  if (!pending_) next_ += period_;
  pending_ = false;
}

void Cadence::End(int64_t nowMs) {
  if (nowMs < next_) return;
  // Ticks at next, next+p, ... fell due during this one: the first stays pending and runs at once,
  // the rest are lost; the grid resumes at the first point after now.
  const int64_t missed = (nowMs - next_) / period_ + 1;
  pending_ = true;
  next_ += missed * period_;
}

}  // namespace common
