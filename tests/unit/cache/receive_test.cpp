/*
 * Exercises the way samples travel from a queue into batches and on to a transfer service, or into
 * spool files when delivery fails. Tests either append samples and call sendData on their own
 * thread, which makes the outcome of a batch predictable, or start the consumer and feed it
 * through Put. Deliveries go to a fake that records calls and fails on demand, and time comes from
 * a stepping clock, so retry pauses and backoff windows need no real waiting. Counters and window
 * state are global to agent::cache, so the fixture resets them around a test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/scheduler.h"
#include "fixture.h"
#include "log/logger.h"

using namespace std::chrono_literals;
using agent::cache::ReceiveData;
using agent::cache::Spool;
using testsupport::ConfigScope;
using deliverytest::FakeTransfer;
using deliverytest::sampleNamed;
using deliverytest::spoolFiles;
using deliverytest::spoolLines;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

// Defaults give working spooling, no gray service, batches of 500 and a clock that moves by itself
// when the code sleeps; a test names just what it changes.
struct Opts {
  bool resend = true;
  std::string gray{};
  int64_t packageSize = 500;
  SteppingClock::Mode mode = SteppingClock::Auto;
};

class ReceiveDataTest : public ::testing::Test {
 protected:
  // Builds the chain from the configuration up, since the later objects hold raw pointers to the
  // clock, the file table and the spool. A test that calls it twice runs TearDown in between, so
  // that rd_ and spool_ are gone before the clock they point to is replaced.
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
    agent::cache::ResetDeliveryState();
    clock_ = std::make_unique<SteppingClock>(1700000000, s.mode);
    files_ = std::make_unique<agent::cache::FileStateTable>(clock_.get());
    spool_ = std::make_unique<Spool>(Spool::Options{transfer_.sender(), clock_.get(), files_.get()});
    rd_ = std::make_unique<ReceiveData>(10000, ReceiveData::Options{transfer_.sender(), clock_.get(), spool_.get()});
  }
  // rd_ goes before the spool_ it points to, and the counters are reset last, after both are gone.
  // Some tests also call this in a loop; the framework's own call then finds the pointers already
  // empty.
  void TearDown() override {
    rd_.reset();
    spool_.reset();
    agent::cache::ResetDeliveryState();
  }
  // Bypasses the queue: samples go straight into the current batch and sendData runs on the
  // calling thread, so the results can be checked as soon as it returns.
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
  std::unique_ptr<agent::cache::FileStateTable> files_;
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<ReceiveData> rd_;
};

TEST_F(ReceiveDataTest, FirstAttemptSucceeds) {
  start();
  runBatch(3);
  ASSERT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.main[0].size, 3u);
  EXPECT_EQ(transfer_.main[0].attempt, 0);
  EXPECT_EQ(agent::cache::SuccessCount.load(), 1);
  EXPECT_EQ(agent::cache::TransferRetryNum.load(), 0);
  EXPECT_EQ(agent::cache::ReqCount.load(), 1);
  EXPECT_EQ(rd_->ItemsLen(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(clock_->Sleeps().empty());
  EXPECT_EQ(transfer_.gray.size(), 0u) << "no gray service configured";
}

TEST_F(ReceiveDataTest, EmptyBatchIsNotDelivered) {
  start();
  rd_->sendData();
  EXPECT_EQ(transfer_.main.size(), 0u);
  EXPECT_EQ(agent::cache::ReqCount.load(), 0);
}

TEST_F(ReceiveDataTest, ThreeFailedAttemptsSpoolOrDrop) {
  for (bool resend : {true, false}) {
    SCOPED_TRACE(resend ? "resend on" : "resend off");
    transfer_.main.clear();
    // Both rounds share one scratch directory; lines left by the first would be counted in the
    // second, where none are expected.
    std::filesystem::remove_all(dir());
    transfer_.mainOk = [](size_t, int) { return false; };
    start({.resend = resend});
    runBatch(3);
    ASSERT_EQ(transfer_.main.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transfer_.main[i].attempt, i);
    EXPECT_EQ(agent::cache::FailedCount.load(), 3);
    EXPECT_EQ(agent::cache::TransferRetryNum.load(), 2);
    auto sleeps = clock_->Sleeps();
    ASSERT_LE(sleeps.size(), 2u);
    // Two recorded pauses are at most 4 s and then 29 s. When just one was recorded it may belong
    // to either retry, so the wider bound applies.
    for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i], i == 0 && sleeps.size() == 2 ? 4s : 29s);
    EXPECT_EQ(spoolLines(dir()), resend ? 3u : 0u);
    EXPECT_EQ(rd_->ItemsLen(), 0u);
    TearDown();
  }
}

// Spooling on but no spool directory: the batch cannot be kept, and the log says so.
TEST_F(ReceiveDataTest, BatchDroppedForWantOfASpoolDirectoryIsLogged) {
  for (bool resend : {true, false}) {
    SCOPED_TRACE(resend ? "resend on" : "resend off");
    ScratchDir logDir;
    ASSERT_TRUE(logging::ReplaceLogger(logDir.path(), "r_", ".log", 1, "DEBUG").ok());
    transfer_.mainOk = [](size_t, int) { return false; };
    start({.resend = resend});
    // Set after start, which would otherwise put the spool directory back; it ends with the loop
    // body, before the next start drops the outer scope.
    ConfigScope noDir([](agent::config::GlobalConfig& g) { g.Resender.Datadir = ""; });
    runBatch(3);
    logging::Flush();
    std::string text;
    for (auto& e : std::filesystem::directory_iterator(logDir.path())) text += common::ReadFile(e.path()).value_or("");
    logging::Stop();
    const std::string line = "[ERROR][cache][startToStore] spool directory is not configured, 3 samples dropped\n";
    EXPECT_EQ(text.find(line) != std::string::npos, resend) << text;
    EXPECT_EQ(agent::cache::FailedCount.load(), 3);
    TearDown();
  }
}

TEST_F(ReceiveDataTest, RetrySucceedsAfterFailures) {
  transfer_.mainOk = [](size_t call, int) { return call == 2; };
  start();
  runBatch(2);
  EXPECT_EQ(transfer_.main.size(), 3u);
  EXPECT_EQ(agent::cache::FailedCount.load(), 2);
  EXPECT_EQ(agent::cache::SuccessCount.load(), 1);
  EXPECT_EQ(agent::cache::TransferRetryNum.load(), 2);
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(ReceiveDataTest, BackoffWindowsStepAndDivertToSpool) {
  bool fail = true;
  transfer_.mainOk = [&](size_t, int) { return !fail; };
  start({.resend = false});  // a window spools even with resend off
  auto tenRuns = [&] {
    for (int i = 0; i < 10; ++i) runBatch();
  };

  int64_t opened = 0;
  // Each round opens a window with ten failing runs, and the lengths grow up to a limit of 300 s.
  // The ten runs inside the window keep the count aligned, so the following evaluation again falls
  // on a tenth run.
  for (int64_t want : {30, 60, 120, 300, 300}) {
    SCOPED_TRACE(want);
    for (int i = 0; i < 9; ++i) runBatch();
    // Read before the tenth run, since the window must start at this moment and any retry pause in
    // that run would move the clock on.
    opened = clock_->Now();
    runBatch();
    EXPECT_EQ(agent::cache::SleepTime.load(), want);
    EXPECT_EQ(agent::cache::StartSleepTime.load(), opened);
    EXPECT_EQ(agent::cache::ReqCount.load(), 0);

    // During the window batches go straight to the spool without attempts, and an evaluation that
    // finds no attempt changes nothing.
    size_t calls = transfer_.mainCalls();
    size_t spooled = spoolLines(dir());
    // The last second inside the window; the step to want + 1 at the end of the round puts the
    // next one outside it.
    clock_->Set(opened + want - 1);
    // Ten runs of two samples add 20 lines, and they bring on an evaluation with no attempts to
    // judge.
    for (int i = 0; i < 10; ++i) runBatch(2);
    EXPECT_EQ(transfer_.mainCalls(), calls);
    EXPECT_EQ(spoolLines(dir()), spooled + 20);
    EXPECT_EQ(agent::cache::ReqCount.load(), 0);
    EXPECT_EQ(agent::cache::SleepTime.load(), want);
    EXPECT_EQ(agent::cache::StartSleepTime.load(), opened);
    clock_->Set(opened + want + 1);
  }

  // Ten fully successful runs leave the last length in place; a mixed run clears the window.
  fail = false;
  tenRuns();
  EXPECT_EQ(agent::cache::SleepTime.load(), 300);
  // Each batch now fails once and succeeds on its retry, which makes the ten runs a mix.
  transfer_.mainOk = [](size_t call, int attempt) { return attempt == 1; };
  // 400 s is past the 300 s window length still stored, so the runs do reach the service.
  clock_->Set(clock_->Now() + 400);
  tenRuns();
  EXPECT_EQ(agent::cache::SleepTime.load(), 0);
  EXPECT_EQ(agent::cache::StartSleepTime.load(), 0);
  transfer_.mainOk = [](size_t, int) { return false; };
  tenRuns();
  EXPECT_EQ(agent::cache::SleepTime.load(), 30);
}

TEST_F(ReceiveDataTest, GrayDeliveryHasItsOwnCountersWindowAndDirectory) {
  transfer_.grayOk = [](size_t) { return false; };
  start({.gray = "transfergray"});
  runBatch(2);
  EXPECT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.gray.size(), 3u);
  EXPECT_EQ(agent::cache::FailedCountGray.load(), 3);
  EXPECT_EQ(agent::cache::TransferGrayRetryNum.load(), 2);
  EXPECT_EQ(agent::cache::TransferRetryNum.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(spoolLines(grayDir()), 2u);

  for (int i = 0; i < 9; ++i) runBatch();
  EXPECT_EQ(agent::cache::SleepTimeGray.load(), 30);
  EXPECT_EQ(agent::cache::SleepTime.load(), 0) << "the main service kept working";

  size_t grayCalls = transfer_.grayCalls();
  clock_->Set(agent::cache::StartSleepTimeGray.load() + 1);
  testing::internal::CaptureStdout();
  runBatch(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(transfer_.grayCalls(), grayCalls) << "no gray attempt during its window";
  EXPECT_EQ(transfer_.main.size(), 11u) << "main delivery goes on";
  EXPECT_NE(out.find("===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(agent::cache::StartSleepTimeGray.load()) + ", sleep time: 30\n"),
            std::string::npos)
      << out;
  // Two samples from the first batch, nine from the runs that followed and one diverted during the
  // window.
  EXPECT_EQ(spoolLines(grayDir()), 2u + 9 + 1);
}

TEST_F(ReceiveDataTest, SizeAndTimerTriggers) {
  start({.packageSize = 500, .mode = SteppingClock::Manual});
  rd_->StoreMetricValue(10000);
  common::Scheduler sched({.clock = clock_.get()});
  struct DropFirst {
    std::unique_ptr<ReceiveData>& rd;
    ~DropFirst() { rd.reset(); }  // its timer job goes before the scheduler
  } dropFirst{rd_};
  rd_->PackageDataTimer(100, sched);
  // 1200 samples fill two batches of 500 and leave 200, too few to be sent for their size; those
  // wait for the timer.
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(rd_->Put(sampleNamed("m")));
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

// With no room in the queue, Put returns once the consumer has taken the sample, and the sample is
// then dropped: neither the batch nor the service sees it.
TEST_F(ReceiveDataTest, ZeroLengthQueueHandsOffAndDrops) {
  start();
  rd_ = std::make_unique<ReceiveData>(0, ReceiveData::Options{transfer_.sender(), clock_.get(), spool_.get()});
  rd_->StoreMetricValue(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd_->Put(sampleNamed("m")));  // each waits for the consumer
  EXPECT_EQ(rd_->QueueLen(), 0u);
  EXPECT_EQ(rd_->ItemsLen(), 0u);
  EXPECT_EQ(transfer_.mainCalls(), 0u);
}

TEST_F(ReceiveDataTest, FullQueueLosesNothing) {
  // A tiny queue stays full while the producer outpaces the consumer: every sample put must arrive.
  start({.packageSize = 10});
  rd_ = std::make_unique<ReceiveData>(1, ReceiveData::Options{transfer_.sender(), clock_.get(), spool_.get()});
  rd_->StoreMetricValue(1);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(rd_->Put(sampleNamed("m")));
  // Sums the samples over the recorded batches, so the check does not depend on where batches were
  // cut.
  auto delivered = [&] {
    size_t n = 0;
    for (auto s : transfer_.mainSizes()) n += s;
    return n;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return delivered() == 2000; }, 5s)) << delivered();
}

TEST_F(ReceiveDataTest, ShutdownSpoolsBatchInFlightAndQueuedSamples) {
  transfer_.mainOk = [](size_t, int) { return false; };
  transfer_.grayOk = [](size_t) { return false; };
  start({.gray = "transfergray", .packageSize = 2, .mode = SteppingClock::Manual});
  rd_->StoreMetricValue(10000);
  ASSERT_TRUE(rd_->Put(sampleNamed("a")));
  ASSERT_TRUE(rd_->Put(sampleNamed("b")));
  // The batch of two goes out once the consumer has started; its first attempt fails and the retry
  // pause holds it while more samples wait in the queue.
  for (int i = 0; i < 30 && transfer_.mainCalls() == 0; ++i) {
    clock_->Advance(1s);
    testsupport::Eventually([&] { return transfer_.mainCalls() > 0; }, 20ms);
  }
  ASSERT_GE(transfer_.mainCalls(), 1u);
  for (auto n : {"c", "d", "e"}) ASSERT_TRUE(rd_->Put(sampleNamed(n)));
  rd_->Shutdown();
  // Two samples held by the retry pause plus three still queued; both services fail, so each spool
  // gets the five.
  EXPECT_EQ(spoolLines(dir()), 5u);
  EXPECT_EQ(spoolLines(grayDir()), 5u);
  EXPECT_EQ(rd_->QueueLen(), 0u);
  EXPECT_FALSE(rd_->Put(sampleNamed("late")));
  rd_->Shutdown();  // twice is harmless
  EXPECT_EQ(spoolLines(dir()), 5u);
}

TEST_F(ReceiveDataTest, ShutdownWithResendOffDropsQuietly) {
  start({.resend = false});
  // The consumer is never started, so one sample sits in the batch and one in the queue when
  // Shutdown clears them.
  rd_->appendData(sampleNamed("a"));
  ASSERT_TRUE(rd_->Put(sampleNamed("b")));
  rd_->Shutdown();
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(rd_->ItemsLen(), 0u);
  EXPECT_EQ(rd_->QueueLen(), 0u);
}

}  // namespace
