// One transfer service the agent delivers to (the main one, or the gray one): its sender, its retry
// and back-off state, its spool and resender. The two destinations are the same code with other
// settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/delivery/spool.h"
#include "agent/rpc/transfer.h"
#include "agent/sample/encoded.h"
#include "agent/sample/metric.h"
#include "common/clock.h"
#include "common/scheduler.h"
#include "common/status.h"

namespace agent::delivery {

// One delivery attempt of a batch; `attempt` is 0 for a first attempt (later ones do not log the
// request line).
using SendFn = std::function<common::Status(const agent::sample::MetricList&, int attempt)>;
// One attempt for samples already in wire form (a push).
using SendEncodedFn = std::function<common::Status(const agent::sample::EncodedSamples&)>;
// A request a local program uploaded with its own token, forwarded as it is.
using UploadFn = std::function<agent::rpc::UploadResult(telvar3::TransferRequest&)>;

class Destination {
 public:
  struct Settings {
    std::string name;                 // "main" or "gray": job names and figures
    SendFn send;                      // one attempt to this service
    SendEncodedFn sendEncoded;        // the same for encoded samples; unset: decoded and sent by `send`
    UploadFn upload;                  // an uploaded request to this service
    std::atomic<int64_t>* retries;    // retries made since start (shown by the statistics page)
    const char* failText;             // logged with the attempt number when a batch's attempt fails
    const char* resendDirection;      // how resend failures name this service ("" or "gray")
    bool windowLine = false;          // prints a line on standard output for a batch diverted by its window
    std::function<std::string()> spoolDir;  // the spool directory, as configured now
    std::function<bool()> configured;       // whether batches go to this service at all
    // How long (ms) a failed attempt must have waited to count as a time-out at a slow service;
    // empty or 0: none does.
    std::function<int64_t()> slowAfterMs;
  };
  struct Options {
    common::Clock* clock = nullptr;   // nullptr: the process clock
    FileStateTable* files = nullptr;  // nullptr: FileStateMap()
  };
  explicit Destination(Settings settings);
  Destination(Settings settings, Options opts);
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  const std::string& Name() const { return s_.name; }
  bool Configured() const { return s_.configured(); }

  // A batch of the outbox, for the run that started at `now` (seconds); `runs` counts the runs
  // since the last evaluation (shown by the window line). While the back-off window
  // is open (until its end, or a resent chunk delivered) it goes to the spool unsent (whether
  // spooling is on or not); otherwise it gets up to
  // three attempts with random pauses and, after the last failure, goes to the spool when spooling
  // is on. Once `Stop` was asked for, no attempt and no pause is made: the batch is spooled.
  // The first batch delivered after failed attempts ends the outage: with spooling on, the samples
  // `queued` counts then (those that waited behind the retries) go to the spool too, and the spool
  // file is then sealed, so that the resender sends the outage's samples at its pace, starting now.
  void Deliver(const agent::sample::MetricList& batch, int64_t now, int64_t runs,
               const std::function<size_t()>& queued = {});
  // One attempt, for callers that answer for themselves (the push route): no retry, no spool, no
  // effect on the back-off.
  common::Status SendOnce(const agent::sample::MetricList& batch);
  common::Status SendOnce(const agent::sample::EncodedSamples& samples);
  // Forwards an uploaded request (the upload routes): one call, answered by its result map.
  agent::rpc::UploadResult Upload(telvar3::TransferRequest& req) { return s_.upload(req); }
  // Appends the batch to the spool when spooling is on; what a stop does with what it holds.
  void SpoolIfEnabled(const agent::sample::MetricList& batch);

  // After every ten outbox runs: opens, lengthens or clears the back-off window from the attempts
  // counted since the last evaluation, then starts counting afresh. The window is cleared when the
  // successes outnumber the failures that came after a long wait (slowAfterMs); otherwise, with a
  // failure among the attempts, it opens or grows.
  void EvaluateBackoff(int64_t now);
  // The window: start (epoch seconds) and length (seconds); 0 when none.
  int64_t WindowStart() const { return windowStart_.load(); }
  int64_t WindowLength() const { return windowLength_.load(); }
  int64_t Successes() const { return success_.load(); }
  // Failed attempts of live batches since start (the evaluation does not reset it).
  int64_t FailuresSinceStart() const { return failedTotal_.load(); }

  // What an operator asks first about this destination.
  enum class State { Ok, Failing, Backoff, Off };
  struct Health {
    State state = State::Ok;
    int64_t lastDelivered = 0;  // epoch seconds of the last delivered batch or resent chunk; 0: none
    int64_t lastFailure = 0;    // epoch seconds of the last failed attempt; 0: none
    std::string lastError;      // that attempt's error
    int64_t windowStart = 0, windowLength = 0;
  };
  // Off when batches do not go here; back-off while the window is open at `now`; failing when the
  // last attempt (of a batch or a resent chunk) failed; ok otherwise.
  Health Snapshot(int64_t now) const;
  int64_t Failures() const { return failed_.load(); }

  // Resent samples may add this share of the samples the agent takes in: the whole fleet resending
  // at once then adds less than its steady load, with room for the lumps of live sends.
  static constexpr double kResendShare = 0.65;
  // The intake is measured over the last five to ten minutes, and counts once two are seen.
  static constexpr int64_t kIntakeWindowMs = 300'000;
  static constexpr int64_t kIntakeMinSpanMs = 120'000;
  // Samples per second the agent took in for this destination lately (told by NoteIntake as the
  // outbox queues them, whatever their delivery meets); 0 while unknown.
  double IntakeRate() const;
  void NoteIntake(size_t samples);

  // Starts the resender of this destination's spool.
  void StartResender(common::Scheduler& sched);
  // Asks every pause and every attempt not yet begun to give up; returns at once.
  void RequestStop();
  // RequestStop, then ends the resender (waiting for a call in flight).
  void Stop();
  bool Stopping() const { return stop_.stop_requested(); }

  Spool& spool() { return *spool_; }

 private:
  common::Clock& clock() const { return opts_.clock ? *opts_.clock : common::DefaultClock(); }
  bool windowOpen(int64_t now) const;
  // A resent chunk was delivered: an open back-off window closes.
  void endWindowOnResend();
  bool pause(int64_t seconds, std::stop_token st);
  // Up to three attempts with random pauses before the second and third; true on the first
  // success. `onFail` is told of each failed attempt. `st` (this destination's stop for live
  // batches; for resent chunks the resend job's, which includes it) cuts pauses short and forbids
  // attempts not yet begun.
  // `onFail` learns whether the attempt failed after a long wait. A resend (`resend`) that follows
  // a failed attempt first waits a random part of the resend pause.
  bool attempts(const agent::sample::MetricList& batch, std::stop_token st,
                const std::function<void(int attempt, bool slow)>& onFail, bool resend);
  bool pauseMillis(int64_t ms, std::stop_token st);

  Settings s_;
  Options opts_;
  std::stop_source stop_;
  std::atomic<int64_t> success_{0}, failed_{0};               // attempts since the last evaluation
  std::atomic<int64_t> slow_{0};                 // of the failed ones, those after a long wait
  std::atomic<bool> resendJitterDue_{false};     // an attempt failed since the last resend began
  std::atomic<bool> streak_{false};              // a live attempt failed since the last delivered batch
  std::atomic<int64_t> spoolAhead_{0};           // samples of the backlog still to spool after an outage
  std::atomic<int64_t> windowStart_{0}, windowLength_{0};
  std::atomic<int64_t> failedTotal_{0};
  // The outcome of the last attempt, for Snapshot.
  mutable std::mutex lastMu_;
  int64_t lastDelivered_ = 0, lastFailure_ = 0;
  bool lastFailed_ = false;  // the outcome of the last attempt (the seconds above may be equal)
  std::string lastError_;
  void noteAttempt(const common::Status& st);
  // Two windows of the intake: the last complete one and the current one.
  mutable std::mutex intakeMu_;
  int64_t intakeSince_ = -1, intakeCount_ = 0;  // monotonic ms of its first note; samples after it
  int64_t prevSince_ = -1, prevCount_ = 0;      // the window before (its samples up to intakeSince_)
  std::unique_ptr<Spool> spool_;
};

const char* StateName(Destination::State s);

// The agent's two destinations: the transfer service, and the gray one when `transfer.gray` names
// it, with the log texts, counters and spool directories of each.
Destination::Settings MainTransfer();
Destination::Settings GrayTransfer();

}  // namespace agent::delivery
