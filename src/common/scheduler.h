// The agent's periodic work (collector groups, samplers, sweepers, heartbeats, the log cleaner...)
// on one timing thread and a small pool of workers, instead of one sleeping thread per loop.
//
// A job is a step function: each run does one round of work and returns how long to wait before
// the next. A job never runs twice at once; its next run is timed from the end of the last one, as
// the loops it replaces timed their sleeps. Workers start when runs are due and none is free (up
// to a bound, outside of which stay the runs that may wait long) and end after a while without
// work, so an idle agent keeps one or two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace common {

class Job;

class Scheduler {
 public:
  using Delay = std::chrono::milliseconds;
  // What a step returns to end its job.
  static constexpr Delay kEnd{-1};
  // What a step returns (or Add takes as the first delay) to run next only when woken (Wake): no
  // timed run at all.
  static constexpr Delay kUntilWoken = Delay::max();
  // One run: does the work and returns the delay until the next run, kUntilWoken or kEnd. `st` is
  // stopped when the job is cancelled or the scheduler stops.
  using Step = std::function<Delay(std::stop_token st)>;
  using JobId = uint64_t;
  // Where a job runs: on a worker; for a job that is always quick and never blocks (a log line, a
  // read of /proc), on the timing thread itself, which saves waking a worker for it; or, for a job
  // that may wait long on the network or a peer (a watch reconnecting, a resend to a hanging
  // service), on a worker outside the pool's bound: it takes an idle worker or a new thread at once
  // and never holds one of the `maxWorkers` that periodic work needs. Such jobs must stay few.
  enum class Run { Worker, Inline, Blocking };

  // Starts a thread that runs `body`. Throws (std::system_error) when the system refuses a thread,
  // as std::thread does.
  using SpawnFn = std::function<std::thread(std::function<void()> body)>;
  // Takes one line about trouble the scheduler works around itself (a thread the system refused).
  using ReportFn = std::function<void(const std::string& line)>;

  struct Options {
    Clock* clock = nullptr;  // nullptr: the real clock (timing uses its monotonic milliseconds)
    size_t maxWorkers = 8;   // workers for Worker runs; Blocking runs come on top
    std::chrono::milliseconds workerIdle{30000};  // real time a worker waits for work before ending
    const char* name = "sched";                  // the timing thread's name
    SpawnFn spawn;    // empty: std::thread; tests refuse threads through it
    ReportFn report;  // empty: standard error; see SetReport
  };
  // A refused thread never ends the process: a worker's run stays queued and the timing thread tries
  // again a little later (backing off up to a second), reporting once per streak of failures and once
  // when a thread starts again. When even the timing thread is refused here, every later Add and Wake
  // tries to start it, and jobs wait until one succeeds.
  Scheduler();
  explicit Scheduler(Options o);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job whose first run comes `firstDelay` from now, on a worker named `name` (at most
  // 15 characters show) while it runs. The job lasts as long as the handle returned (an empty one,
  // adding nothing, once the scheduler stopped).
  Job Add(const std::string& name, Delay firstDelay, Step step, Run where = Run::Worker);
  // Ends a job: no further run, its stop token is stopped, and a run in progress is waited for
  // (unless Cancel is called from that very run). Unknown or ended ids are ignored.
  void Cancel(JobId id);
  // Brings a job's next run forward to now: for work that waits on an event rather than on time
  // (the step returns a long delay, the event's callback wakes it). A wake during a run makes the
  // next run follow at once. Unknown or ended ids are ignored.
  void Wake(JobId id);
  // From inside a run: the descriptor whose readiness to read (POLLIN) wakes this job from now on,
  // -1 for none. Meant for a step that returns kUntilWoken and waits on a file or device, which then
  // needs no thread of its own: the timing thread waits on the descriptor beside its timers. The
  // descriptor is not looked at while the job runs, so a step must drain what made it readable. The
  // job keeps the descriptor open until it ends. With an injected clock, descriptors are looked at
  // only when the timing thread looks at the jobs (a test moves the clock to make it look).
  static void WatchInRun(int fd);
  // Cancels every job, waits for the runs in progress and ends all threads. Idempotent.
  void Stop();
  // Where trouble is reported from now on: common/ sits below the logger, so the owner hands it in
  // once the logger is up (empty: standard error). Called without the scheduler's lock held.
  void SetReport(ReportFn report);

  // Worker threads alive now, and jobs not ended; for figures and tests.
  size_t Workers() const;
  size_t Jobs() const;
  // True when no run is queued or running.
  bool Idle() const;
  // True when nothing happens until the clock reaches the next due run or a job is added or woken:
  // no run is queued or running (on a worker or on the timing thread), and the timing thread sleeps
  // (or is about to) until a time its clock has not reached. For tests that move a clock by hand and
  // then check that nothing ran.
  bool Quiet() const;
  // The clock the jobs are timed on (the one in Options, else the real clock).
  Clock& TimeSource() const { return clock(); }

 private:
  friend class Job;
  struct Entry;
  struct Worker {
    std::condition_variable cv;
    std::shared_ptr<Entry> job;  // the run handed to it
    std::thread thread;
    bool done = false;         // has left its loop
    bool outsidePool = false;  // runs a Blocking run that does not count against maxWorkers
  };
  void timingLoop();
  void workerLoop(Worker* w);
  void dispatchLocked();
  // Hands a run to a worker and counts it.
  void handLocked(Worker* w, std::shared_ptr<Entry> job);
  // Starts a worker for ready_[at]; false (the run stays queued) when the system refuses a thread
  // or an earlier refusal is still being backed off from.
  bool spawnLocked(size_t at, std::chrono::steady_clock::time_point now);
  // Gives each queued Blocking run a thread of its own, up to the sane bound.
  void startBlockingLocked(std::chrono::steady_clock::time_point now);
  // Workers that count against maxWorkers.
  size_t poolWorkersLocked() const { return workers_.size() - outsidePool_; }
  std::thread startThread(std::function<void()> body);
  void startTimerLocked();
  void spawnFailedLocked(const char* what, std::chrono::steady_clock::time_point now);
  void spawnSucceededLocked();
  // Hands the pending report lines to the report hook with the lock released.
  void flushReport(std::unique_lock<std::mutex>& lk);
  // Ends a run: the job is dropped or its next run is timed. Called with the lock held.
  void finishLocked(const std::shared_ptr<Entry>& job, Delay delay);
  // Runs the due inline jobs on the timing thread; the lock is released around each run.
  void runInline(std::unique_lock<std::mutex>& lk, std::vector<std::shared_ptr<Entry>>& due);
  void wakeLocked();
  void reapLocked();
  // The timing thread's sleep on the real clock while jobs watch descriptors: poll on them and on
  // wakeFd_, then wake the jobs whose descriptor is readable (true when there was one). Called with
  // the lock held.
  bool pollLocked(std::unique_lock<std::mutex>& lk, int64_t waitMs);
  Clock& clock() const;

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable doneCv_;   // Cancel: a run ended
  std::condition_variable timerCv_;  // the timing thread while runs wait for a worker
  std::stop_source wake_;            // the timing thread's current sleep
  bool woken_ = false;
  int64_t sleepUntil_ = 0;           // monotonic ms the timing thread sleeps until; 0: awake
  bool looking_ = true;              // the timing thread looks at the jobs or runs them (not asleep)
  bool stopping_ = false;
  JobId nextId_ = 1;
  std::map<JobId, std::shared_ptr<Entry>> jobs_;
  std::deque<std::shared_ptr<Entry>> ready_;  // due runs no worker has taken yet
  size_t running_ = 0;                      // runs handed to workers and not finished
  size_t outsidePool_ = 0;                  // workers running a Blocking run outside the bound
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idleWorkers_;  // waiting for a run, the most recently idle last
  std::thread timer_;
  int wakeFd_ = -1;     // eventfd the timing thread polls beside watched descriptors
  ReportFn report_;
  std::vector<std::string> pendingReport_;  // lines for the report hook, sent without the lock
  int spawnFailures_ = 0;  // threads refused in a row
  std::chrono::steady_clock::time_point nextSpawnTry_;
  // Lets a job handle that outlives its scheduler (a test's) find it gone instead of dangling.
  std::shared_ptr<Scheduler*> alive_ = std::make_shared<Scheduler*>(this);
};

// The handle of a scheduled job: the job ends when the handle is destroyed or reset, so whoever
// starts periodic work holds it as a member and the work cannot outlive its owner. Move-only.
class [[nodiscard]] Job {
 public:
  Job() = default;
  Job(Job&& o) noexcept : sched_(std::move(o.sched_)), id_(std::exchange(o.id_, 0)) {}
  Job& operator=(Job&& o) noexcept {
    if (this != &o) {
      Cancel();
      sched_ = std::move(o.sched_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { Cancel(); }

  // Ends the job as Scheduler::Cancel does (waits for a run in progress unless called from it).
  void Cancel();
  // Brings the next run forward to now (Scheduler::Wake).
  void Wake() const;
  explicit operator bool() const { return id_ != 0; }
  Scheduler::JobId Id() const { return id_; }

 private:
  friend class Scheduler;
  Job(std::weak_ptr<Scheduler*> sched, Scheduler::JobId id) : sched_(std::move(sched)), id_(id) {}
  std::weak_ptr<Scheduler*> sched_;
  Scheduler::JobId id_ = 0;
};

// The process's scheduler, started on first use; main stops it at the end.
Scheduler& Background();

// The fixed grid of a periodic tick: the first tick is due one period after the start; a tick that
// falls due while the previous one still runs stays pending (at most one) and runs at once after
// it, further ones are dropped, and later ticks keep to the original grid.
class Cadence {
 public:
  Cadence(int64_t periodMs, int64_t startMs);
  // Milliseconds until the next tick is due (0 or less: due now).
  int64_t Until(int64_t nowMs) const;
  // Call when a tick starts (it must be due) and when it ends.
  void Begin();
  void End(int64_t nowMs);

 private:
  int64_t period_;
  int64_t next_;
  bool pending_ = false;
};

// Adds a job that ticks on the grid of a Cadence of `periodMs` (below 1: 1) started `startDelayMs`
// from now, on the monotonic clock of `clock` (nullptr: the scheduler's): the first tick comes one
// period after that start. The grid is never on the wall clock, so that a step of it neither stops
// the ticks nor runs two back to back; a tick reads the wall clock itself for its timestamps. A
// wake-up before the tick is due (the scheduler's clock ahead of `clock`) keeps waiting.
Job AddTicker(Scheduler& sched, const std::string& name, Scheduler::Delay period, Scheduler::Delay startDelay,
              Clock* clock, std::function<void(std::stop_token)> tick,
              Scheduler::Run where = Scheduler::Run::Worker);

// A phase for a periodic sender: from 0 to one period less a millisecond, drawn once (RandInt) when
// it starts. Agents started together (a fleet-wide restart) would otherwise send in the same second
// of every period for as long as they run.
Scheduler::Delay RandomPhase(Scheduler::Delay period);

}  // namespace common
