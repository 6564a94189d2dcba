#include "agent/delivery/destination.h"

#include <cstdio>

#include "agent/config/config.h"
#include "agent/rpc/transfer.h"
#include "common/random.h"
#include "log/logger.h"

namespace agent::delivery {

using agent::sample::MetricList;

Destination::Destination(Settings settings) : Destination(std::move(settings), Options{}) {}

Destination::Destination(Settings settings, Options opts) : s_(std::move(settings)), opts_(opts) {
  Spool::Options so;
  so.dir = s_.spoolDir;
  so.jobName = s_.name == "main" ? "spool" : "spool.gray";
  so.clock = opts_.clock;
  so.files = opts_.files;
  so.stop = stop_.get_token();
  // Resent chunks: the same attempts as live batches, logged as resends, and not counted toward the
  // back-off; one delivered ends an open back-off window.
  so.resend = [this](const MetricList& chunk, std::stop_token st) {
    const bool ok = attempts(chunk, st, [this](int i, bool) {
      logging::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", i,
                      s_.resendDirection);
    }, true);
    if (ok) endWindowOnResend();
    return ok;
  };
  so.resendRate = [this] { return kResendShare * IntakeRate(); };
  spool_ = std::make_unique<Spool>(std::move(so));
}

void Destination::NoteIntake(size_t samples) {
  const int64_t now = clock().MonoMillis();
  std::lock_guard lk(intakeMu_);
  if (intakeSince_ < 0) {
    intakeSince_ = now;  // the first note opens the count; the rate is of the samples after it
    return;
  }
  intakeCount_ += static_cast<int64_t>(samples);
  if (now - intakeSince_ >= kIntakeWindowMs) {
    prevSince_ = intakeSince_;
    prevCount_ = intakeCount_;
    intakeSince_ = now;
    intakeCount_ = 0;
  }
}

double Destination::IntakeRate() const {
  const int64_t now = clock().MonoMillis();
  std::lock_guard lk(intakeMu_);
  const int64_t since = prevSince_ >= 0 ? prevSince_ : intakeSince_;
  if (since < 0 || now - since < kIntakeMinSpanMs) return 0;
  return static_cast<double>(prevCount_ + intakeCount_) * 1000.0 / static_cast<double>(now - since);
}

Destination::~Destination() { Stop(); }

// False means a stop, not a failure; a random pause of zero counts as completed and lets the retry
// go on.
bool Destination::pause(int64_t seconds, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (seconds <= 0) return true;
  return clock().SleepFor(std::chrono::seconds(seconds), st);
}

bool Destination::attempts(const MetricList& batch, std::stop_token st,
                           const std::function<void(int attempt, bool slow)>& onFail, bool resend) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      s_.retries->fetch_add(1);
      if (!pause(common::RandInt(i == 1 ? 5 : 30), st)) return false;
    } else if (st.stop_requested()) {
      return false;  // stopping: not even a first attempt
    }
    // A resend after a failed attempt may be the first after the service came back, for every
    // agent at once: it waits a random part of the resend pause first, so that the fleet's
    // backlogs do not arrive together.
    if (resend && resendJitterDue_.exchange(false) &&
        !pauseMillis(common::RandInt(Spool::kPauseLimit * 1000), st)) {
      resendJitterDue_.store(true);
      return false;
    }
    const int64_t began = clock().MonoMillis();
    auto status = s_.send(batch, i);
    noteAttempt(status);
    if (status.ok()) return true;
    const int64_t slowAfter = s_.slowAfterMs ? s_.slowAfterMs() : 0;
    onFail(i, slowAfter > 0 && clock().MonoMillis() - began >= slowAfter);
  }
  return false;
}

bool Destination::pauseMillis(int64_t ms, std::stop_token st) {
  if (st.stop_requested()) return false;
  if (ms <= 0) return true;
  return clock().SleepFor(std::chrono::milliseconds(ms), st);
}

bool Destination::windowOpen(int64_t now) const {
  const int64_t start = windowStart_.load(), len = windowLength_.load();
  // The end is exclusive: with start 1000 and length 30 the window is open at 1029 and closed at
  // 1030.
  return start > 0 && len > 0 && now - start < len;
}

void Destination::Deliver(const MetricList& batch, int64_t now, int64_t runs, const std::function<size_t()>& queued) {
  if (spoolAhead_.load() > 0) {
    // The backlog of an outage: the resender paces it out with the rest of the outage's samples.
    if (agent::config::Config()->Resender.Enabled) {
      spool_->startToStore(batch);
      if (spoolAhead_.fetch_sub(static_cast<int64_t>(batch.size())) <= static_cast<int64_t>(batch.size())) {
        spoolAhead_.store(0);
        spool_->Seal();
      }
      return;
    }
    spoolAhead_.store(0);  // spooling was turned off meanwhile: live, as any batch
  }
  if (windowOpen(now)) {
    if (s_.windowLine) {
      std::printf("===>[%s] reqNum: %lld, success: %lld, failed: %lld, StartSleepTime: %lld, sleep time: %lld\n",
                  s_.name.c_str(), (long long)runs, (long long)success_.load(), (long long)failed_.load(),
                  (long long)windowStart_.load(), (long long)windowLength_.load());
      std::fflush(stdout);
    }
    spool_->startToStore(batch);
    return;
  }
  bool ok = attempts(batch, stop_.get_token(), [this](int i, bool slow) {
    failed_.fetch_add(1);
    failedTotal_.fetch_add(1);
    if (slow) slow_.fetch_add(1);
    streak_.store(true);
    logging::ERROR(s_.failText, i);
  }, false);
  if (ok) {
    success_.fetch_add(1);
    if (streak_.exchange(false) && agent::config::Config()->Resender.Enabled) {
      // Sent live, the backlog would reach the service in the same seconds as every other agent's.
      const size_t behind = queued ? queued() : 0;
      if (behind > 0) spoolAhead_.store(static_cast<int64_t>(behind));
      else spool_->Seal();
    }
    return;
  }
  // Three failures, or a stop before they were made: the spool keeps the batch. An unset directory
  // is reported (and the batch dropped) by the spool itself.
  SpoolIfEnabled(batch);
}

// Bypasses noteAttempt as well, so a push does not show in Snapshot.
common::Status Destination::SendOnce(const MetricList& batch) { return s_.send(batch, 0); }

common::Status Destination::SendOnce(const agent::sample::EncodedSamples& samples) {
  if (s_.sendEncoded) return s_.sendEncoded(samples);
  MetricList batch;
  batch.reserve(static_cast<size_t>(samples.count));
  // A decoding failure returns before the send, so a partly decoded batch does not go out.
  if (!samples.ForFirst(samples.count, [&batch](const agent::sample::MetricValue& m) { batch.push_back(m); })) {
    return common::Status::Error("undecodable samples");
  }
  return s_.send(batch, 0);
}

void Destination::SpoolIfEnabled(const MetricList& batch) {
  // The setting is read on each call, so a reload takes effect with the next batch. The empty test
  // matters at shutdown, when the outbox may have nothing left to hand over.
  if (batch.empty() || !agent::config::Config()->Resender.Enabled) return;
  spool_->startToStore(batch);
}

void Destination::endWindowOnResend() {
  const int64_t now = clock().Now();
  if (!windowOpen(now)) return;
  // The service took a resent chunk: it is back. Live batches go to it again at once instead of
  // to the spool for the rest of the window (up to five minutes after an outage), and the count
  // of attempts starts afresh.
  const int64_t length = windowLength_.load();
  windowStart_.store(0);
  windowLength_.store(0);
  success_.store(0);
  failed_.store(0);
  slow_.store(0);
  logging::INFOF("[cache][sendData] a resent chunk was delivered: the %d-s back-off window ends (%s)", length,
                 s_.name);
}

void Destination::EvaluateBackoff(int64_t now) {
  const int64_t failed = failed_.load();
  if (failed > 0 && now - windowStart_.load() > windowLength_.load()) {
    // A failure after a long wait (the service took the call and did not answer in time) cancels
    // out a success: a slow service is eased off like one that refuses.
    if (success_.load() > slow_.load()) {
      windowStart_.store(0);
      windowLength_.store(0);
    } else {
      windowStart_.store(now);
      switch (windowLength_.load()) {
        case 0: windowLength_.store(30); break;
        case 30: windowLength_.store(60); break;
        case 60: windowLength_.store(120); break;
        case 120: windowLength_.store(300); break;
        default: break;
      }
    }
  }
  success_.store(0);
  failed_.store(0);
  slow_.store(0);
}

void Destination::noteAttempt(const common::Status& st) {
  const int64_t now = clock().Now();
  std::lock_guard lk(lastMu_);
  lastFailed_ = !st.ok();
  if (!st.ok()) resendJitterDue_.store(true);
  if (st.ok()) {
    lastDelivered_ = now;
  } else {
    lastFailure_ = now;
    lastError_ = st.message();
  }
}

Destination::Health Destination::Snapshot(int64_t now) const {
  Health h;
  bool failed = false;
  h.windowStart = windowStart_.load();
  h.windowLength = windowLength_.load();
  {
    std::lock_guard lk(lastMu_);
    h.lastDelivered = lastDelivered_;
    h.lastFailure = lastFailure_;
    h.lastError = lastError_;
    failed = lastFailed_;
  }
  // The order sets the precedence: a service removed from the configuration shows as off even if
  // its window is still open, and an open window hides a failed last attempt.
  if (!Configured()) {
    h.state = State::Off;
  } else if (windowOpen(now)) {
    h.state = State::Backoff;
  } else if (failed) {
    h.state = State::Failing;
  }
  return h;
}

const char* StateName(Destination::State s) {
  switch (s) {
    case Destination::State::Ok: return "ok";
    case Destination::State::Failing: return "failing";
    case Destination::State::Backoff: return "backoff";
    case Destination::State::Off: return "off";
  }
  return "ok";
}

void Destination::StartResender(common::Scheduler& sched) { spool_->StartResendTimers(sched); }

void Destination::RequestStop() { stop_.request_stop(); }

void Destination::Stop() {
  // The stop comes first so that a resend in its random pause gives up at once instead of holding
  // up the spool's Stop.
  RequestStop();
  spool_->Stop();
}

namespace {
// Half the call's deadline: a failure that took longer waited at the service, not at a refusal.
int64_t slowAfterMs() {
  const int64_t timeout = agent::config::Config()->Transfer.Timeout;
  return timeout > 0 ? timeout * 500 : 0;
}
}  // namespace

Destination::Settings MainTransfer() {
  Destination::Settings s;
  s.name = "main";
  s.send = [](const MetricList& v, int attempt) { return agent::rpc::Update(v, attempt != 0); };
  s.sendEncoded = [](const agent::sample::EncodedSamples& e) { return agent::rpc::UpdateEncoded(e, false); };
  s.upload = [](telvar3::TransferRequest& req) { return agent::rpc::ThirdPartUpload(req, false); };
  s.retries = &agent::rpc::TransferRetryNum;
  s.failText = "[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry ";
  s.resendDirection = "";
  s.spoolDir = [] { return agent::config::Config()->Resender.Datadir; };
  s.configured = [] { return true; };
  s.slowAfterMs = slowAfterMs;
  return s;
}

Destination::Settings GrayTransfer() {
  Destination::Settings s;
  s.name = "gray";
  s.send = [](const MetricList& v, int) { return agent::rpc::UpdateGray(v); };
  s.sendEncoded = [](const agent::sample::EncodedSamples& e) { return agent::rpc::UpdateGrayEncoded(e); };
  s.upload = [](telvar3::TransferRequest& req) { return agent::rpc::ThirdPartyGrayUpload(req, false); };
  s.retries = &agent::rpc::TransferGrayRetryNum;
  s.failText = "[grpc][sendData] sender to transfer gray failed, retry ";
  s.resendDirection = "gray";
  s.windowLine = true;
  s.spoolDir = [] { return agent::config::Config()->Resender.Datadirgray; };
  s.slowAfterMs = slowAfterMs;
  s.configured = [] { return !agent::config::Config()->Transfer.Gray.empty(); };
  return s;
}

}  // namespace agent::delivery
