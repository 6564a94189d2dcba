#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/sample/metric_json.h"
#include "common/scheduler.h"
#include "fixture.h"
#include "log/logger.h"

using namespace std::chrono_literals;
using agent::delivery::Destination;
using agent::delivery::Outbox;
using testsupport::ConfigScope;
using deliverytest::FakeTransfer;
using deliverytest::sampleNamed;
using deliverytest::spoolFiles;
using deliverytest::spoolLines;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

struct Opts {
  bool resend = true;
  std::string gray{};
  int64_t packageSize = 500;
  SteppingClock::Mode mode = SteppingClock::Auto;
};

class OutboxTest : public ::testing::Test {
 protected:
  void start(Opts s = {}) {
    cfg_.reset();  // restore before saving again
    cfg_ = std::make_unique<ConfigScope>([&](agent::config::GlobalConfig& g) {
      g.Resender.Enabled = s.resend;
      g.Resender.Splittime = 60;
      g.Resender.Retentiontime = 86400;
      g.Resender.Datadir = tmp_.sub("spool");
      g.Resender.Datadirgray = tmp_.sub("spoolgray");
      g.Transfer.Gray = s.gray;
      g.Package.Size = s.packageSize;
    });
    deliverytest::resetRetryCounters();
    rd_.reset();
    main_.reset();
    gray_.reset();
    clock_ = std::make_unique<SteppingClock>(1700000000, s.mode);
    files_ = std::make_unique<agent::delivery::FileStateTable>(clock_.get());
    main_ = std::make_unique<Destination>(deliverytest::mainSettings(transfer_),
                                          Destination::Options{clock_.get(), files_.get()});
    gray_ = std::make_unique<Destination>(deliverytest::graySettings(transfer_),
                                          Destination::Options{clock_.get(), files_.get()});
    rd_ = newOutbox(10000);
  }
  std::unique_ptr<Outbox> newOutbox(int64_t queueLen) {
    return std::make_unique<Outbox>(queueLen, std::vector<Destination*>{main_.get(), gray_.get()},
                                    Outbox::Options{clock_.get(), [] { return agent::config::Config()->Package.Size; }});
  }
  void TearDown() override {
    rd_.reset();
    main_.reset();
    gray_.reset();
    deliverytest::resetRetryCounters();
  }
  bool put(const std::string& name) { return rd_->Submit({sampleNamed(name)}); }
  void runBatch(int n = 1) {
    for (int i = 0; i < n; ++i) rd_->appendData(sampleNamed("m" + std::to_string(i)));
    rd_->sendData();
  }
  std::string dir() { return tmp_.sub("spool"); }
  std::string grayDir() { return tmp_.sub("spoolgray"); }

  ScratchDir tmp_;
  FakeTransfer transfer_;
  std::unique_ptr<ConfigScope> cfg_;
  std::unique_ptr<SteppingClock> clock_;
  std::unique_ptr<agent::delivery::FileStateTable> files_;
  std::unique_ptr<Destination> main_, gray_;
  std::unique_ptr<Outbox> rd_;
};

TEST_F(OutboxTest, FirstAttemptSucceeds) {
  start();
  runBatch(3);
  ASSERT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.main[0].size, 3u);
  EXPECT_EQ(transfer_.main[0].attempt, 0);
  EXPECT_EQ(main_->Successes(), 1);
  EXPECT_EQ(agent::rpc::TransferRetryNum.load(), 0);
  EXPECT_EQ(rd_->Runs(), 1);
  EXPECT_EQ(rd_->ItemsLen(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(clock_->Sleeps().empty());
  EXPECT_EQ(transfer_.gray.size(), 0u) << "no gray service configured";
}

TEST_F(OutboxTest, EmptyBatchIsNotDelivered) {
  start();
  rd_->sendData();
  EXPECT_EQ(transfer_.main.size(), 0u);
  EXPECT_EQ(rd_->Runs(), 0);
}

TEST_F(OutboxTest, ThreeFailedAttemptsSpoolOrDrop) {
  for (bool resend : {true, false}) {
    SCOPED_TRACE(resend ? "resend on" : "resend off");
    transfer_.main.clear();
    std::filesystem::remove_all(dir());
    transfer_.mainOk = [](size_t, int) { return false; };
    testsupport::FixedRandom random;  // every pause its longest
    start({.resend = resend});
    runBatch(3);
    ASSERT_EQ(transfer_.main.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transfer_.main[i].attempt, i);
    EXPECT_EQ(main_->Failures(), 3);
    EXPECT_EQ(agent::rpc::TransferRetryNum.load(), 2);
    // A pause of 0-4 s before the second attempt, of 0-29 s before the third.
    EXPECT_EQ(random.Ranges(), (std::vector<int64_t>{5, 30}));
    EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::milliseconds>{4s, 29s}));
    EXPECT_EQ(spoolLines(dir()), resend ? 3u : 0u);
    EXPECT_EQ(rd_->ItemsLen(), 0u);
    TearDown();
  }
}

// Spooling on but no spool directory: the batch cannot be kept, and the log says so.
TEST_F(OutboxTest, BatchDroppedForWantOfASpoolDirectoryIsLogged) {
  for (bool resend : {true, false}) {
    SCOPED_TRACE(resend ? "resend on" : "resend off");
    ScratchDir logDir;
    ASSERT_TRUE(logging::ReplaceLogger(logDir.path(), "r_", ".log", 1, "DEBUG").ok());
    transfer_.mainOk = [](size_t, int) { return false; };
    start({.resend = resend});
    ConfigScope noDir([](agent::config::GlobalConfig& g) { g.Resender.Datadir = ""; });
    runBatch(3);
    logging::Flush();
    std::string text;
    for (auto& e : std::filesystem::directory_iterator(logDir.path())) text += common::ReadFile(e.path()).value_or("");
    logging::Stop();
    const std::string line = "[ERROR][cache][startToStore] spool directory is not configured, 3 samples dropped\n";
    EXPECT_EQ(text.find(line) != std::string::npos, resend) << text;
    EXPECT_EQ(main_->Failures(), 3);
    TearDown();
  }
}

TEST_F(OutboxTest, RetrySucceedsAfterFailures) {
  transfer_.mainOk = [](size_t call, int) { return call == 2; };
  start();
  runBatch(2);
  EXPECT_EQ(transfer_.main.size(), 3u);
  EXPECT_EQ(main_->Failures(), 2);
  EXPECT_EQ(main_->Successes(), 1);
  EXPECT_EQ(agent::rpc::TransferRetryNum.load(), 2);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(OutboxTest, BackoffWindowsStepAndDivertToSpool) {
  bool fail = true;
  transfer_.mainOk = [&](size_t, int) { return !fail; };
  start({.resend = false});  // a window spools even with resend off
  auto tenRuns = [&] {
    for (int i = 0; i < 10; ++i) runBatch();
  };

  int64_t opened = 0;
  for (int64_t want : {30, 60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    for (int i = 0; i < 9; ++i) runBatch();
    opened = clock_->Now();
    runBatch();
    EXPECT_EQ(main_->WindowLength(), want);
    EXPECT_EQ(main_->WindowStart(), opened);
    EXPECT_EQ(rd_->Runs(), 0);

    // During the window batches go straight to the spool without attempts, and an evaluation that
    // finds no attempt changes nothing.
    size_t calls = transfer_.mainCalls();
    size_t spooled = spoolLines(dir());
    clock_->Set(opened + want - 1);
    for (int i = 0; i < 10; ++i) runBatch(2);
    EXPECT_EQ(transfer_.mainCalls(), calls);
    EXPECT_EQ(spoolLines(dir()), spooled + 20);
    EXPECT_EQ(rd_->Runs(), 0);
    EXPECT_EQ(main_->WindowLength(), want);
    EXPECT_EQ(main_->WindowStart(), opened);
    clock_->Set(opened + want + 1);
  }

  // Ten fully successful runs leave the last length in place; a mixed run clears the window.
  fail = false;
  tenRuns();
  EXPECT_EQ(main_->WindowLength(), 300);
  transfer_.mainOk = [](size_t call, int attempt) { return attempt == 1; };
  clock_->Set(clock_->Now() + 400);
  tenRuns();
  EXPECT_EQ(main_->WindowLength(), 0);
  EXPECT_EQ(main_->WindowStart(), 0);
  transfer_.mainOk = [](size_t, int) { return false; };
  tenRuns();
  EXPECT_EQ(main_->WindowLength(), 30);
}

TEST_F(OutboxTest, GrayDeliveryHasItsOwnCountersWindowAndDirectory) {
  transfer_.grayOk = [](size_t) { return false; };
  start({.gray = "transfergray"});
  runBatch(2);
  EXPECT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.gray.size(), 3u);
  EXPECT_EQ(gray_->Failures(), 3);
  EXPECT_EQ(agent::rpc::TransferGrayRetryNum.load(), 2);
  EXPECT_EQ(agent::rpc::TransferRetryNum.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(spoolLines(grayDir()), 2u);

  for (int i = 0; i < 9; ++i) runBatch();
  EXPECT_EQ(gray_->WindowLength(), 30);
  EXPECT_EQ(main_->WindowLength(), 0) << "the main service kept working";

  size_t grayCalls = transfer_.grayCalls();
  clock_->Set(gray_->WindowStart() + 1);
  testing::internal::CaptureStdout();
  runBatch(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(transfer_.grayCalls(), grayCalls) << "no gray attempt during its window";
  EXPECT_EQ(transfer_.main.size(), 11u) << "main delivery goes on";
  EXPECT_NE(out.find("===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(gray_->WindowStart()) + ", sleep time: 30\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(spoolLines(grayDir()), 2u + 9 + 1);
}

TEST_F(OutboxTest, SizeAndTimerTriggers) {
  start({.packageSize = 500, .mode = SteppingClock::Manual});
  common::Scheduler sched({.clock = clock_.get()});
  struct DropFirst {
    std::unique_ptr<Outbox>& rd;
    ~DropFirst() { rd.reset(); }  // its timer job goes before the scheduler
  } dropFirst{rd_};
  rd_->Start(100, sched);
  agent::sample::MetricList many(1200, sampleNamed("m"));
  ASSERT_TRUE(rd_->Submit(many));
  // The consumer starts within ten seconds; the timer is far from due.
  for (int i = 0; i < 60 && !(rd_->QueueLen() == 0 && rd_->ItemsLen() == 200); ++i) {
    clock_->Advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return rd_->QueueLen() == 0 && rd_->ItemsLen() == 200; }));
  EXPECT_EQ(transfer_.mainSizes(), (std::vector<size_t>{500, 500}));
  for (int i = 0; i < 30 && transfer_.mainCalls() < 3; ++i) {
    clock_->Advance(10s);
    testsupport::Eventually([&] { return transfer_.mainCalls() == 3; }, 50ms);
  }
  EXPECT_EQ(transfer_.mainSizes(), (std::vector<size_t>{500, 500, 200}));
  EXPECT_TRUE(testsupport::Eventually([&] { return rd_->ItemsLen() == 0; })) << "the batch is let go after its send";
}

// The consumer starts after a pause of 0-9 s, so that agents started together spread their batches.
TEST_F(OutboxTest, ConsumerStartsAfterAPauseOfUpToNineSeconds) {
  testsupport::FixedRandom random;  // the longest pause
  start({.mode = SteppingClock::Manual});
  rd_->StartConsumer();
  ASSERT_TRUE(testsupport::Eventually([&] { return !clock_->Sleeps().empty(); }));
  EXPECT_EQ(clock_->Sleeps().front(), 9s);
  EXPECT_EQ(random.Ranges(), std::vector<int64_t>{10});
}

// The batch timer ticks one period plus a phase of its own (drawn once, within the period) after the
// start, then every period: agents started together do not all send in the same second.
TEST_F(OutboxTest, BatchTimerKeepsARandomPhaseWithinItsPeriod) {
  // The consumer starts at once; the phase is 3.5 s of the 10-s period.
  testsupport::FixedRandom random([](int64_t n) { return n == 10 ? 0 : n * 35 / 100; });
  start({.mode = SteppingClock::Manual});
  common::Scheduler sched({.clock = clock_.get()});
  struct DropFirst {
    std::unique_ptr<Outbox>& rd;
    ~DropFirst() { rd.reset(); }  // its timer job goes before the scheduler
  } dropFirst{rd_};
  rd_->Start(10, sched);
  // The consumer draws its pause (10) on its own thread, in any order with the phase.
  const auto ranges = random.Ranges();
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), 10000), 1) << "the phase is drawn in ms of one period, at the start";
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    rd_->appendData(sampleNamed("m"));
    clock_->Advance(n == 1 ? 13499ms : 9999ms);
    ASSERT_TRUE(clock_->Settle(sched));
    EXPECT_EQ(transfer_.mainCalls(), n - 1) << "not before its phase";
    clock_->Advance(1ms);
    ASSERT_TRUE(testsupport::Eventually([&] { return transfer_.mainCalls() == n; }));
  }
}

TEST_F(OutboxTest, ZeroLengthQueueHandsOffAndDrops) {
  start();
  rd_ = newOutbox(0);
  rd_->StartConsumer();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put("m"));  // each waits for the consumer
  EXPECT_EQ(rd_->QueueLen(), 0u);
  EXPECT_EQ(rd_->ItemsLen(), 0u);
  EXPECT_EQ(transfer_.mainCalls(), 0u);
}

TEST_F(OutboxTest, FullQueueLosesNothing) {
  // A tiny queue stays full while the producer outpaces the consumer: every sample put must arrive.
  start({.packageSize = 10});
  rd_ = newOutbox(1);
  rd_->StartConsumer();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(put("m"));
  auto delivered = [&] {
    size_t n = 0;
    for (auto s : transfer_.mainSizes()) n += s;
    return n;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return delivered() == 2000; }, 5s)) << delivered();
}

TEST_F(OutboxTest, ShutdownSpoolsBatchInFlightAndQueuedSamples) {
  transfer_.mainOk = [](size_t, int) { return false; };
  transfer_.grayOk = [](size_t) { return false; };
  start({.gray = "transfergray", .packageSize = 2, .mode = SteppingClock::Manual});
  rd_->StartConsumer();
  ASSERT_TRUE(put("a"));
  ASSERT_TRUE(put("b"));
  // The batch of two goes out once the consumer has started; its first attempt fails and the retry
  // pause holds it while more samples wait in the queue.
  for (int i = 0; i < 30 && transfer_.mainCalls() == 0; ++i) {
    clock_->Advance(1s);
    testsupport::Eventually([&] { return transfer_.mainCalls() > 0; }, 20ms);
  }
  ASSERT_GE(transfer_.mainCalls(), 1u);
  for (auto n : {"c", "d", "e"}) ASSERT_TRUE(put(n));
  const size_t mainCalls = transfer_.mainCalls();
  rd_->Shutdown();
  // No attempt after the stop: neither the retries of the batch in hand, nor its gray delivery,
  // nor the queued samples.
  EXPECT_EQ(transfer_.mainCalls(), mainCalls);
  EXPECT_EQ(transfer_.grayCalls(), 0u);
  EXPECT_EQ(spoolLines(dir()), 5u);
  EXPECT_EQ(spoolLines(grayDir()), 5u);
  EXPECT_EQ(rd_->QueueLen(), 0u);
  // A producer that comes late (a plugin run finishing) loses nothing either.
  EXPECT_TRUE(put("late"));
  EXPECT_EQ(spoolLines(dir()), 6u);
  rd_->Shutdown();  // twice is harmless
  EXPECT_EQ(spoolLines(dir()), 6u);
}

// A producer on the scheduler never waits at a full queue: it hands on what fits, keeps the rest and
// is called back once the consumer has made room.
TEST_F(OutboxTest, OfferTakesWhatFitsAndCallsBackWhenThereIsRoom) {
  start({.packageSize = 1000});
  rd_ = newOutbox(3);
  agent::sample::MetricList v;
  for (int i = 0; i < 5; ++i) v.push_back(sampleNamed("m" + std::to_string(i)));
  std::atomic<int> woken{0};
  EXPECT_EQ(rd_->Offer(v, 0, [&] { ++woken; }), 3u);
  EXPECT_EQ(rd_->QueueLen(), 3u);
  EXPECT_EQ(woken.load(), 0);
  rd_->StartConsumer();
  ASSERT_TRUE(testsupport::Eventually([&] { return woken.load() == 1; }));
  size_t taken = rd_->Offer(v, 3, [&] { ++woken; });
  if (taken < 2) {
    ASSERT_TRUE(testsupport::Eventually([&] { return woken.load() == 2; }));
    taken += rd_->Offer(v, 3 + taken, nullptr);
  }
  EXPECT_EQ(taken, 2u);
  ASSERT_TRUE(testsupport::Eventually([&] { return rd_->ItemsLen() == 5; }));
  EXPECT_EQ(transfer_.mainCalls(), 0u) << "the batch is not full yet";

  // Once stopped, an offer is spooled at once and counts as taken.
  rd_->Shutdown();
  agent::sample::MetricList late{sampleNamed("late")};
  EXPECT_EQ(rd_->Offer(late, 0, nullptr), 1u);
  EXPECT_EQ(spoolLines(dir()), 6u);
}

TEST_F(OutboxTest, ShutdownWithResendOffDropsQuietly) {
  start({.resend = false});
  rd_->appendData(sampleNamed("a"));
  ASSERT_TRUE(put("b"));
  rd_->Shutdown();
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(rd_->ItemsLen(), 0u);
  EXPECT_EQ(rd_->QueueLen(), 0u);
}

}  // namespace

namespace {

using State = Destination::State;

// What the status route reads of a destination after each step: its state, the last delivery and
// the last error, and what its spool holds.
TEST_F(OutboxTest, SnapshotFollowsTheAttemptsAndTheWindow) {
  bool fail = false;
  transfer_.mainOk = [&](size_t, int) { return !fail; };
  start({.resend = true});  // pauses between attempts move the clock on

  EXPECT_EQ(main_->Snapshot(clock_->Now()).state, State::Ok) << "nothing attempted yet";
  EXPECT_EQ(gray_->Snapshot(clock_->Now()).state, State::Off) << "transfer.gray is empty";
  EXPECT_EQ(main_->spool().Measure(clock_->Now()).files, 0);

  const int64_t deliveredAt = clock_->Now();
  runBatch();
  auto h = main_->Snapshot(clock_->Now());
  EXPECT_EQ(h.state, State::Ok);
  EXPECT_EQ(h.lastDelivered, deliveredAt);
  EXPECT_EQ(h.lastFailure, 0);

  // Three failed attempts: failing with the error, and the batch in the spool.
  fail = true;
  const int64_t failedAt = clock_->Now();
  runBatch(3);
  h = main_->Snapshot(clock_->Now());
  EXPECT_EQ(h.state, State::Failing);
  EXPECT_EQ(h.lastError, "down");
  EXPECT_GE(h.lastFailure, failedAt);
  EXPECT_EQ(h.lastDelivered, deliveredAt);
  auto u = main_->spool().Measure(clock_->Now() + 50);
  EXPECT_EQ(u.files, 1);
  EXPECT_GT(u.bytes, 0);
  EXPECT_GE(u.oldestAge, 50);

  // A success after it is ok again; the spool is still there until resent.
  fail = false;
  clock_->Set(clock_->Now() + 1);
  runBatch();
  EXPECT_EQ(main_->Snapshot(clock_->Now()).state, State::Ok);
  EXPECT_EQ(main_->spool().Measure(clock_->Now()).files, 1);

  // Ten runs that all fail open the window (the evaluation after the tenth run above still saw the
  // successes): back-off while it lasts, then failing until a success.
  fail = true;
  for (int i = 0; i < 20; ++i) runBatch();
  const int64_t opened = main_->WindowStart();
  ASSERT_GT(opened, 0);
  EXPECT_EQ(main_->Snapshot(opened + 1).state, State::Backoff);
  EXPECT_EQ(main_->Snapshot(opened + main_->WindowLength()).state, State::Failing);
}

}  // namespace

namespace {

// What queued behind the batch that ends an outage goes to the spool of the service that was down,
// and live to the one that kept working.
TEST_F(OutboxTest, BacklogBehindARecoveredBatchGoesToTheRecoveredServicesSpool) {
  testsupport::FixedRandom random([](int64_t) { return 0; });
  start({.gray = "transfergray", .packageSize = 3});
  bool up = false;
  transfer_.mainOk = [&up](size_t, int) { return up; };
  runBatch(1);  // m0: the main service is down
  up = true;
  for (const char* n : {"q0", "q1", "q2"}) ASSERT_TRUE(put(n));
  runBatch(1);  // m0 again: delivered, with three samples waiting behind it
  rd_->StartConsumer();
  ASSERT_TRUE(testsupport::Eventually([&] { return transfer_.grayCalls() == 3; }));
  rd_->Shutdown();

  std::vector<std::string> mainLive, grayLive, spooled;
  for (size_t i = 3; i < transfer_.main.size(); ++i) {
    mainLive.insert(mainLive.end(), transfer_.main[i].metrics.begin(), transfer_.main[i].metrics.end());
  }
  for (auto& c : transfer_.gray) grayLive.insert(grayLive.end(), c.metrics.begin(), c.metrics.end());
  for (auto& [name, lines] : spoolFiles(dir())) {
    for (auto& l : lines) {
      agent::sample::MetricValue m;
      ASSERT_TRUE(agent::sample::DecodeMetricLine(l, &m).ok()) << l;
      spooled.push_back(m.metric());
    }
  }
  EXPECT_EQ(mainLive, std::vector<std::string>{"m0"});
  EXPECT_EQ(grayLive, (std::vector<std::string>{"m0", "m0", "q0", "q1", "q2"}));
  EXPECT_EQ(spooled, (std::vector<std::string>{"m0", "q0", "q1", "q2"}));
  EXPECT_EQ(main_->spool().getFileNameArr(clock_->Now()).size(), 1u) << "sealed: due at once";
  EXPECT_FALSE(std::filesystem::exists(grayDir()));
}

// The intake each destination paces its resend by counts the samples as the outbox takes them in,
// not as their batches get through: a delivery held up by an outage's retries leaves it whole.
TEST_F(OutboxTest, IntakeIsCountedAsSamplesAreTakenIn) {
  start({.resend = true, .gray = "127.0.0.1:1"});
  transfer_.mainOk = [](size_t, int) { return false; };
  agent::sample::MetricList first(60, sampleNamed("first"));
  ASSERT_EQ(rd_->Offer(first, 0, nullptr), 60u);  // opens the count
  for (int i = 0; i < 12; ++i) {
    clock_->Advance(std::chrono::seconds(10));
    agent::sample::MetricList v(30, sampleNamed("offered"));
    ASSERT_EQ(rd_->Offer(v, 0, nullptr), 30u);
    ASSERT_TRUE(rd_->Submit(agent::sample::MetricList(30, sampleNamed("submitted"))));
  }
  EXPECT_EQ(transfer_.mainCalls(), 0u) << "nothing was delivered";
  EXPECT_DOUBLE_EQ(main_->IntakeRate(), 6.0);
  EXPECT_DOUBLE_EQ(gray_->IntakeRate(), 6.0);
}

}  // namespace
