/*
 * Checks periodic collection from the bottom up, then the jobs beside it: the table of collector
 * groups, a single pass, the group job feeding an outbox, the ticker, the history samplers and the
 * log cleaner. Samples flow from plain collector functions through a pass, which stamps them, into
 * the outbox queue, and from there to its items once the consumer runs. Most tests drive time by
 * hand while scheduler jobs run on other threads, so they alternate between advancing the clock
 * and waiting for the scheduler to go idle. Collectors and samplers report through global
 * counters, which must be reset before each use.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/cron/cron.h"
#include "agent/delivery/destination.h"
#include "agent/delivery/outbox.h"
#include "common/scheduler.h"
#include "support/config_scope.h"
#include "support/scratch_dir.h"
#include "support/stepping_clock.h"

using namespace std::chrono_literals;
using agent::sample::MetricList;
using testsupport::ConfigScope;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

// Base time in seconds for the stepping clocks; file ages and tick times are written relative to
// it.
constexpr int64_t kStart = 1700000000;

// Each character of `seps` separates on its own, and the last non-empty piece wins: "a.b." gives
// "b" despite its trailing dot, and "..." has no piece to give.
TEST(GetFunctionName, CutsAtSeparators) {
  struct Case {
    const char* name;
    const char* seps;
    const char* want;
  } cases[] = {
      {"agent::funcs::CpuMetrics", "", "agent::funcs::CpuMetrics"},
      {"agent::funcs::CpuMetrics", ":", "CpuMetrics"},
      {"agent/funcs.CpuMetrics", "/.", "CpuMetrics"},
      {"a.b.", ".", "b"},
      {"...", ".", ""},
      {"", ".", ""},
  };
  for (auto& c : cases) EXPECT_EQ(agent::cron::GetFunctionName(c.name, c.seps), c.want) << c.name << " / " << c.seps;
}

TEST(BuildMappers, FifteenGroupsWithFallbackIntervals) {
  // Mixes zero, negative and positive intervals, so that both kinds of unusable value meet the
  // fallback.
  ConfigScope cfg([](agent::config::GlobalConfig& g) {
    g.Transfer.Interval = 0;
    g.Interval = {};
    g.Interval.Cpu = 0;
    g.Interval.Net = 30;
    g.Interval.Mem = 15;
    g.Interval.Load = -1;
    g.Interval.DiskIo = 20;
  });
  agent::cron::BuildMappers();
  ASSERT_EQ(agent::cron::Mappers.size(), 15u);
  std::vector<int64_t> got;
  for (auto& g : agent::cron::Mappers) got.push_back(g.Interval);
  // Order matters as well as value. The three positive settings stay at their places, 20 at index
  // 1, 15 at index 4 and 30 at index 6, while 0 and -1 alike become 60.
  EXPECT_EQ(got, (std::vector<int64_t>{60, 20, 60, 60, 15, 60, 30, 60, 60, 60, 60, 60, 60, 60, 60}));

  // A later change of the configuration leaves the built table alone.
  agent::config::UpdateConfig([](agent::config::GlobalConfig& g) { g.Interval.Cpu = 5; });
  EXPECT_EQ(agent::cron::Mappers[5].Interval, 60);
}

// ---- one collection pass ----

SteppingClock* gPassClock = nullptr;

// Reaches the clock through the global gPassClock because it takes no arguments. The foreign
// endpoint on the second sample proves that the pass overwrites what a collector has set.
MetricList twoSlowSamples() {
  gPassClock->SleepFor(3s);  // a slow reading: the pass spans several seconds
  auto a = agent::sample::GaugeValue("sys.a", 1);
  auto b = agent::sample::GaugeValue("sys.b", 2, {"k=v"});
  b.set_endpoint("someone-else");
  return {a, b};
}
MetricList nothing() { return {}; }
MetricList oneSample() { return {agent::sample::GaugeValue("sys.c", 3)}; }

class CollectPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_unique<ConfigScope>([](agent::config::GlobalConfig& g) { g.Ip = "10.1.2.3"; });
    gPassClock = &clock_;
    // These counters belong to the process, and the maximum never falls by itself, so a value left
    // by an earlier test would spoil the comparisons.
    agent::cron::BuiltInProcesNum = 0;
    agent::cron::BuiltInCurrentLatency = 0;
    agent::cron::BuiltInMaxLatency = 0;
  }
  void TearDown() override { gPassClock = nullptr; }

  // In Auto mode a sleep moves the clock itself, so the slow collector returns at once with three
  // seconds gone.
  SteppingClock clock_{kStart, SteppingClock::Auto};
  std::unique_ptr<ConfigScope> cfg_;
};

TEST_F(CollectPassTest, StampsEverySampleWithOneTimestamp) {
  std::vector<agent::cron::Collector> fns = {AGENT_COLLECTOR(twoSlowSamples), AGENT_COLLECTOR(nothing),
                                             AGENT_COLLECTOR(oneSample)};
  // The tick time lies 250 ms past a whole second. It is cut down to that second for the
  // timestamp, yet used in full for the latency.
  int64_t t = clock_.NowMillis() + 250;
  auto b = agent::cron::collectPass(30, fns, t, &clock_);
  // Stops the test here on a wrong count, since the loop below indexes three elements.
  ASSERT_EQ(b.size(), 3u);
  const char* names[] = {"sys.a", "sys.b", "sys.c"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i].metric(), names[i]);
    EXPECT_EQ(b[i].endpoint(), "10.1.2.3");
    EXPECT_EQ(b[i].timestamp(), kStart) << "the tick's second, not the collector's";
    EXPECT_EQ(b[i].frequency(), 30);
  }
  EXPECT_EQ(b[1].tags(), "k=v");
  EXPECT_EQ(agent::cron::BuiltInProcesNum.load(), 3);
  // The clock stands at 3000 ms after the slow collector and the tick was at 250 ms, so the
  // latency is 2750 ms.
  EXPECT_EQ(agent::cron::BuiltInCurrentLatency.load(), 3000 - 250);
  EXPECT_EQ(agent::cron::BuiltInMaxLatency.load(), 3000 - 250);
}

TEST_F(CollectPassTest, EmptyPassYieldsNothing) {
  // Starts above what the pass can reach; its own latency is 0 and must not replace this.
  agent::cron::BuiltInMaxLatency = 99999;
  // The second entry has no function, and the pass must skip it instead of calling it.
  std::vector<agent::cron::Collector> fns = {AGENT_COLLECTOR(nothing), {nullptr, "missing"}};
  EXPECT_TRUE(agent::cron::collectPass(30, fns, clock_.NowMillis(), &clock_).empty());
  EXPECT_EQ(agent::cron::BuiltInProcesNum.load(), 0);
  EXPECT_EQ(agent::cron::BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(agent::cron::BuiltInMaxLatency.load(), 99999) << "the maximum only grows";
}

std::atomic<int> gPasses{0};
int gPassSize = 1;
// Gives each sample the number of its pass as value. gPassSize is a plain int read on a worker
// thread, so set it before startGroup.
MetricList countPass() {
  int n = ++gPasses;
  MetricList out;
  for (int i = 0; i < gPassSize; ++i) out.push_back(agent::sample::GaugeValue("sys.tick", n));
  return out;
}

// A group job on a manual clock feeding an outbox whose consumer the test starts when it wants.
class CollectTask : public ::testing::Test {
 protected:
  void SetUp() override {
    gPasses = 0;
    gPassSize = 1;
    agent::cron::LastUploadTime = 0;
  }
  void TearDown() override {
    // The group and the outbox go before the scheduler and the clock.
    if (outbox_) outbox_->Shutdown();
    // The group works with a raw pointer to the outbox, so its jobs must have stopped before
    // reset() frees it.
    sched_.Stop();
    outbox_.reset();
  }
  void startGroup(int64_t queueLen, int64_t sec) {
    // With no destinations and the consumer not yet started, handed-on samples stay in the queue
    // where a test can count them.
    outbox_ = std::make_unique<agent::delivery::Outbox>(queueLen, std::vector<agent::delivery::Destination*>{},
                                                        agent::delivery::Outbox::Options{&clock_, [] { return int64_t{100000}; }});
    agent::cron::StartGroup(sched_, sec, {AGENT_COLLECTOR(countPass)}, {outbox_.get(), &clock_});
  }
  // Adds what waits in the queue to what the consumer has already moved on, so the total covers a
  // sample on either side.
  size_t handedOn() { return outbox_->QueueLen() + outbox_->ItemsLen(); }
  // Moves the clock one second at a time until `pred` holds, at most `limit` seconds; returns the
  // seconds moved.
  template <class Pred>
  int64_t advanceUntil(Pred pred, int64_t limit) {
    int64_t moved = 0;
    while (!pred() && moved < limit) {
      // Work due in the current second has to finish first; otherwise the next step could fold two
      // ticks into one and the count of seconds would mean nothing.
      EXPECT_TRUE(testsupport::Eventually([&] { return sched_.Idle(); }));
      clock_.Advance(1s);
      ++moved;
      // A short real wait lets the job woken by this step satisfy `pred` before another second is
      // spent. Running out of time here is normal, so the result is not checked.
      testsupport::Eventually(pred, 20ms);
    }
    return moved;
  }

  ConfigScope cfg_{[](agent::config::GlobalConfig& g) { g.Resender.Enabled = false; }};
  // Declared before sched_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the scheduler.
  SteppingClock clock_{kStart, SteppingClock::Manual};
  common::Scheduler sched_{{.clock = &clock_}};
  std::unique_ptr<agent::delivery::Outbox> outbox_;
};

TEST_F(CollectTask, StartsWithinOneOffsetAndKeepsTheInterval) {
  startGroup(1000, 10);
  int64_t waited = advanceUntil([&] { return handedOn() > 0; }, 30);
  // An offset of 0 to 9 seconds plus one period of 10 gives 10 to 19.
  EXPECT_GE(waited, 10) << "no pass before one full period";
  EXPECT_LE(waited, 19) << "offset below the interval, then one period";
  ASSERT_EQ(handedOn(), 1u);
  // The sample is visible in the queue before the pass has recorded its upload time, so wait for
  // the job itself to end.
  ASSERT_TRUE(testsupport::Eventually([&] { return sched_.Idle(); }));  // the pass has ended
  EXPECT_EQ(agent::cron::LastUploadTime.load(), clock_.Now());
  // The offset applies once, so from here on the distance is exactly one interval.
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 2; }, 30), 10);
}

// The wall clock stepping back or forward (an operator, a time daemon) neither stops collection
// nor runs passes back to back: the interval is kept on the monotonic clock.
TEST_F(CollectTask, WallClockStepsNeitherStopNorDoubleCollection) {
  startGroup(1000, 10);
  advanceUntil([&] { return handedOn() == 1; }, 30);
  ASSERT_EQ(handedOn(), 1u);
  ASSERT_TRUE(testsupport::Eventually([&] { return sched_.Idle(); }));
  // Step shifts the wall clock without passing time for the schedule. Timed by the wall clock, the
  // next pass would be an hour away, far beyond the 30 second limit below.
  clock_.Step(-3600s);
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 2; }, 30), 10) << "a step back does not hold it up";
  ASSERT_TRUE(testsupport::Eventually([&] { return sched_.Idle(); }));
  clock_.Step(3600s);
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 3; }, 30), 10) << "a step forward does not hurry it";
  EXPECT_EQ(gPasses.load(), 3);
}

// A pass that finds the outbox full keeps its samples and gives its worker back; it goes on when
// the consumer makes room. Ticks missed meanwhile fold into one pass, and no sample is lost.
TEST_F(CollectTask, FullOutboxHoldsTheGroupWithoutAWorker) {
  // Five samples against a queue of two: two go in and three stay with the group. It must be set
  // before the group starts.
  gPassSize = 5;
  startGroup(2, 10);
  advanceUntil([&] { return gPasses.load() == 1; }, 30);
  ASSERT_EQ(gPasses.load(), 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return sched_.Idle(); })) << "the waiting group holds no worker";
  EXPECT_EQ(outbox_->QueueLen(), 2u);
  EXPECT_EQ(agent::cron::LastUploadTime.load(), 0) << "not all handed on yet";
  for (int i = 0; i < 5; ++i) {  // five periods pass while the queue stays full
    clock_.Advance(10s);
    ASSERT_TRUE(testsupport::Eventually([&] { return sched_.Idle(); }));
  }
  EXPECT_EQ(gPasses.load(), 1) << "no new pass while samples are held";

  outbox_->StartConsumer();  // the consumer's start pause passes with the clock
  // Room in the queue lets the three held samples go, and then one pass stands for all the missed
  // ticks: 2 passes x 5 samples gives 10.
  advanceUntil([&] { return outbox_->ItemsLen() >= 10; }, 30);
  EXPECT_EQ(gPasses.load(), 2) << "the missed ticks folded into one pass";
  EXPECT_EQ(outbox_->ItemsLen(), 10u) << "every sample of both passes";
  EXPECT_GT(agent::cron::LastUploadTime.load(), 0);
}

TEST(Ticker, OverrunKeepsOnePendingTickAndDropsTheRest) {
  SteppingClock clock(kStart, SteppingClock::Manual);
  std::mutex mu;
  std::vector<int64_t> at;
  common::Scheduler sched({.clock = &clock});
  // The period is in milliseconds and the offset is 0, so ticks are due at 10, 20, 30 and so on
  // after kStart.
  common::AddTicker(sched, "tick", 10000, 0, &clock, [&](std::stop_token) {
    std::lock_guard lk(mu);
    at.push_back(clock.NowMillis() / 1000 - kStart);
    // Moving the clock from inside the callback makes the pass last from second 10 to 45 without
    // real waiting.
    if (at.size() == 1) clock.Advance(35s);  // the first pass overruns three due ticks
  });
  auto ticks = [&] {
    std::lock_guard lk(mu);
    return at;
  };
  clock.Advance(10s);
  // The ticks due at 20, 30 and 40 fell in the first pass: the first of them runs at once, the
  // others are dropped.
  ASSERT_TRUE(testsupport::Eventually([&] { return ticks().size() == 2 && sched.Idle(); }));
  // Now at 49. The next grid tick is 50, whereas counting from the late pass at 45 would give 55.
  clock.Advance(4s);
  // That nothing runs cannot be awaited as a condition, so give a wrong tick some real time to
  // show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks().size(), 2u) << "the schedule resumes on its grid, not from the late pass";
  clock.Advance(1s);
  ASSERT_TRUE(testsupport::Eventually([&] { return ticks().size() == 3; }));
  sched.Stop();
  // The pending tick records 45, the time it ran, not the 20 at which it was due.
  EXPECT_EQ(ticks(), (std::vector<int64_t>{10, 45, 50}));
}

// ---- history samplers ----

std::atomic<int> gIf{0}, gProc{0}, gCommon{0}, gSecond{0};
void secondStats() { ++gSecond; }

TEST(StartHistory, PeriodsAndWrittenBackFallbacks) {
  // A zero net interval becomes 60, agent 10 and transfer 60, and these are written back to the
  // config. The common period is half the transfer interval in whole seconds and at least 1: 45
  // gives 22, 1 gives 0 and is raised to 1, and 0 becomes 60 and gives 30.
  struct Case {
    int64_t transferInterval, net, agentIv;
    int64_t wantNetPeriod, wantAgentPeriod, wantCommonPeriod;  // seconds
    int64_t wantTransfer, wantNet, wantAgent;                  // written back
  } cases[] = {
      {45, 0, 0, 60, 10, 22, 45, 60, 10},
      {1, 5, 3, 5, 3, 1, 1, 5, 3},
      {0, 7, 0, 7, 10, 30, 60, 7, 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.transferInterval);
    ConfigScope cfg([&](agent::config::GlobalConfig& g) {
      g.Transfer.Interval = c.transferInterval;
      g.Interval.Net = c.net;
      g.Interval.Agent = c.agentIv;
    });
    gIf = gProc = gCommon = gSecond = 0;
    SteppingClock clock(kStart, SteppingClock::Manual);
    // The second at which each sampler ran for the second time.
    static std::atomic<int64_t> secondIf, secondProc, secondCommon;
    // -1 remains if a sampler never gets to its second run, and that matches no expected period.
    secondIf = secondProc = secondCommon = -1;
    // The samplers below are lambdas turned into plain function pointers, which cannot capture, so
    // what they need is static. The pointer is set anew for each case because the clock lives for
    // one round of the loop.
    static SteppingClock* gClock;
    gClock = &clock;
    auto at = [] { return gClock->NowMillis() / 1000 - kStart; };
    agent::cron::HistorySamplers s;
    // The first run is at second 0, so the second at which the next one happens equals the period.
    s.Interfaces = {+[] { if (++gIf == 2) secondIf = gClock->NowMillis() / 1000 - kStart; }};
    s.Process = {+[] { if (++gProc == 2) secondProc = gClock->NowMillis() / 1000 - kStart; }};
    s.CommonProcess = {+[] { if (++gCommon == 2) secondCommon = gClock->NowMillis() / 1000 - kStart; }};
    s.EverySecond = {secondStats};
    std::atomic<bool> followed{false};
    s.KernelLogFollower = [&](const std::string&, std::stop_token st) {
      followed = true;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is always false, so the follower returns only on a stop request. It blocks
      // throughout the stepping below while sched.Idle() must still become true, so it cannot
      // count as a running job.
      cv.wait(lk, st, [] { return false; });
    };
    {
      common::Scheduler sched({.clock = &clock});
      agent::cron::StartHistory(sched, s);
      // Every sampler runs once at the start.
      ASSERT_TRUE(testsupport::Eventually([&] { return gSecond == 1 && sched.Idle(); }));
      EXPECT_EQ(gIf.load(), 1);
      EXPECT_EQ(gProc.load(), 1);
      EXPECT_EQ(gCommon.load(), 1);
      EXPECT_TRUE(testsupport::Eventually([&] { return followed.load(); }));
      auto now = agent::config::Config();
      EXPECT_EQ(now->Transfer.Interval, c.wantTransfer);
      EXPECT_EQ(now->Interval.Net, c.wantNet);
      EXPECT_EQ(now->Interval.Agent, c.wantAgent);
      // Then second by second: the every-second sampler paces the steps.
      for (int64_t sec = 1; sec <= 61; ++sec) {
        clock.Advance(1s);
        ASSERT_TRUE(testsupport::Eventually([&] { return gSecond == sec + 1 && sched.Idle(); })) << at();
      }
      // Ends the follower while `followed`, which it refers to, is still alive.
      agent::cron::StopHistory();
    }
    EXPECT_EQ(secondIf.load(), c.wantNetPeriod);
    EXPECT_EQ(secondProc.load(), c.wantAgentPeriod);
    EXPECT_EQ(secondCommon.load(), c.wantCommonPeriod);
  }
}

// ---- log cleaner ----

void touch(const std::string& path, int64_t mtime) {
  // The temporary stream is closed before utimes runs; a later write would set the modification
  // time to now again.
  std::ofstream(path) << "x";
  struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimes(path.c_str(), tv);
}

// A name is prefix, eight date digits, index and suffix. The index may have several digits, so
// 2024010212 gives 12; eight digits alone, or fewer, leave no index and give nullopt.
TEST(ParseLogIdx, ReadsTheLoggersNames) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
    std::optional<int64_t> want;
  } cases[] = {
      {"brenfold_202401023.log", "brenfold_", ".log", 3},
      {"brenfold_2024010212.log", "brenfold_", ".log", 12},
      {"agent_202401020.log", "agent_", ".log", 0},
      {"ab202401027.txt", "ab", ".txt", 7},
      {"brenfold_20240102.log", "brenfold_", ".log", std::nullopt},
      {"brenfold_2024012.log", "brenfold_", ".log", std::nullopt},
      {"brenfold_20240102x.log", "brenfold_", ".log", std::nullopt},
      {"brenfold_notes.log", "brenfold_", ".log", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(agent::cron::ParseLogIdx(c.name, c.prefix, c.suffix), c.want) << c.name;
}

TEST(CleanLog, KeepsNewestIndexesWithinRetention) {
  struct Case {
    std::string prefix;
  } cases[] = {{"brenfold_"}, {"agent_"}, {"x"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ScratchDir tmp;
    SteppingClock clock(kStart);
    ConfigScope cfg([&](agent::config::GlobalConfig& g) {
      g.Log.Logdir = tmp.path();
      g.Log.Logprefix = c.prefix;
      g.Log.Logsuffix = ".log";
      g.Log.Logsize = 50;
      g.Log.Logtotalsize = 500;
      g.Log.Logretention = 7200;
    });
    auto name = [&](int idx) { return c.prefix + "20231114" + std::to_string(idx) + ".log"; };
    // All sixteen files are 60 seconds old against a retention of 7200, so only the size limit can
    // remove one of them.
    for (int i = 0; i <= 15; ++i) touch(tmp.sub(name(i)), kStart - 60);
    touch(tmp.sub(c.prefix + "notes.txt"), kStart - 60);     // prefixed, not the logger's: kept
    touch(tmp.sub("other_202311140.log"), kStart - 999999);  // not prefixed: never touched
    std::filesystem::create_directory(tmp.sub(c.prefix + "dir"));
    agent::cron::cleanLog(&clock);
    // 500 / 50 allows a distance of 10 from the highest index, so 15 - 10 = 5 is the oldest kept.
    // Indexes compare as numbers; as text, 9 would rank above 15.
    for (int i = 0; i <= 15; ++i) EXPECT_EQ(std::filesystem::exists(tmp.sub(name(i))), i >= 5) << i;
    EXPECT_TRUE(std::filesystem::exists(tmp.sub(c.prefix + "notes.txt")));
    EXPECT_TRUE(std::filesystem::exists(tmp.sub("other_202311140.log")));
    EXPECT_TRUE(std::filesystem::exists(tmp.sub(c.prefix + "dir")));
  }
}

TEST(CleanLog, RetentionRemovesEvenTheNewestAndHasAFloor) {
  ScratchDir tmp;
  SteppingClock clock(kStart);
  ConfigScope cfg([&](agent::config::GlobalConfig& g) {
    g.Log.Logdir = tmp.path();
    g.Log.Logprefix = "brenfold_";
    g.Log.Logsize = 0;  // taken as 50
    g.Log.Logtotalsize = 500;
    g.Log.Logretention = 60;  // raised to an hour
  });
  // One second past the one-hour floor, and its neighbour one second short of it. This one has the
  // higher index, yet age decides, since the size limit would keep both.
  touch(tmp.sub("brenfold_202311149.log"), kStart - 3601);
  touch(tmp.sub("brenfold_202311148.log"), kStart - 3599);
  // Has no index to parse, but retention goes by prefix and age, so it is removed as well.
  touch(tmp.sub("brenfold_old.txt"), kStart - 4000);
  agent::cron::cleanLog(&clock);
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("brenfold_202311149.log")));
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("brenfold_202311148.log")));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("brenfold_old.txt")));
  // The raised retention is written back to the config, not just used for this pass.
  EXPECT_EQ(agent::config::Config()->Log.Logretention, 3600);
}

// The pass reads and removes files: it runs on a worker, so that a stalled disk holds no other job.
TEST(CleanLog, JobRunsOffTheTimingThread) {
  ScratchDir tmp;
  ConfigScope cfg([&](agent::config::GlobalConfig& g) {
    g.Log.Logdir = tmp.path();
    g.Log.Logprefix = "brenfold_";
    g.Log.Logretention = 3600;
  });
  touch(tmp.sub("brenfold_202311149.log"), kStart);  // long past the retention by the real clock
  // Without a stepping clock the scheduler runs on real time, so the file's age is measured
  // against today.
  common::Scheduler sched;
  agent::cron::StartCleanLog(sched);
  ASSERT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(tmp.sub("brenfold_202311149.log")); }));
  // A pass run on the timing thread itself would not have needed a worker.
  EXPECT_EQ(sched.Workers(), 1u);
}

TEST(CleanLog, NothingWithoutPrefix) {
  ScratchDir tmp;
  SteppingClock clock(kStart);
  ConfigScope cfg([&](agent::config::GlobalConfig& g) {
    g.Log.Logdir = tmp.path();
    g.Log.Logprefix = "";
    g.Log.Logretention = 10;
  });
  touch(tmp.sub("202311149.log"), kStart - 999999);
  agent::cron::cleanLog(&clock);
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("202311149.log")));
  // The pass gives up before it applies the retention floor; otherwise 10 would have become 3600.
  EXPECT_EQ(agent::config::Config()->Log.Logretention, 10);
}

}  // namespace
