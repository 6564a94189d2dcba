#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/collection/collection.h"
#include "agent/delivery/destination.h"
#include "agent/delivery/outbox.h"
#include "agent/sample/metric_json.h"
#include "common/random.h"
#include "common/scheduler.h"
#include "log/logger.h"
#include "support/config_scope.h"
#include "support/fixed_random.h"
#include "support/scratch_dir.h"
#include "support/stepping_clock.h"

using namespace std::chrono_literals;
using agent::sample::MetricList;
using testsupport::ConfigScope;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

constexpr int64_t kStart = 1700000000;

TEST(BuildMappers, FifteenGroupsWithFallbackIntervals) {
  ConfigScope cfg([](agent::config::GlobalConfig& g) {
    g.Transfer.Interval = 0;
    g.Interval = {};
    g.Interval.Cpu = 0;
    g.Interval.Net = 30;
    g.Interval.Mem = 15;
    g.Interval.Load = -1;
    g.Interval.DiskIo = 20;
  });
  agent::collection::BuildMappers();
  ASSERT_EQ(agent::collection::Mappers.size(), 15u);
  std::vector<int64_t> got;
  for (auto& g : agent::collection::Mappers) got.push_back(g.Interval);
  EXPECT_EQ(got, (std::vector<int64_t>{60, 20, 60, 60, 15, 60, 30, 60, 60, 60, 60, 60, 60, 60, 60}));

  // A later change of the configuration leaves the built table alone.
  agent::config::UpdateConfig([](agent::config::GlobalConfig& g) { g.Interval.Cpu = 5; });
  EXPECT_EQ(agent::collection::Mappers[5].Interval, 60);
}

// ---- one collection pass ----

SteppingClock* gPassClock = nullptr;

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
    agent::collection::BuiltInProcessNum = 0;
    agent::collection::BuiltInCurrentLatency = 0;
    agent::collection::BuiltInMaxLatency = 0;
  }
  void TearDown() override { gPassClock = nullptr; }

  SteppingClock clock_{kStart, SteppingClock::Auto};
  std::unique_ptr<ConfigScope> cfg_;
};

TEST_F(CollectPassTest, StampsEverySampleWithOneTimestamp) {
  std::vector<agent::collection::Collector> fns = {AGENT_COLLECTOR(twoSlowSamples), AGENT_COLLECTOR(nothing),
                                             AGENT_COLLECTOR(oneSample)};
  int64_t t = clock_.NowMillis() + 250;
  auto b = agent::collection::collectPass(30, fns, t, &clock_);
  ASSERT_EQ(b.size(), 3u);
  const char* names[] = {"sys.a", "sys.b", "sys.c"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i].metric(), names[i]);
    EXPECT_EQ(b[i].endpoint(), "10.1.2.3");
    EXPECT_EQ(b[i].timestamp(), kStart) << "the tick's second, not the collector's";
    EXPECT_EQ(b[i].frequency(), 30);
  }
  EXPECT_EQ(b[1].tags(), "k=v");
  EXPECT_EQ(agent::collection::BuiltInProcessNum.load(), 3);
  EXPECT_EQ(agent::collection::BuiltInCurrentLatency.load(), 3000 - 250);
  EXPECT_EQ(agent::collection::BuiltInMaxLatency.load(), 3000 - 250);
}

TEST_F(CollectPassTest, EmptyPassYieldsNothing) {
  agent::collection::BuiltInMaxLatency = 99999;
  std::vector<agent::collection::Collector> fns = {AGENT_COLLECTOR(nothing), {nullptr, "missing"}};
  EXPECT_TRUE(agent::collection::collectPass(30, fns, clock_.NowMillis(), &clock_).empty());
  EXPECT_EQ(agent::collection::BuiltInProcessNum.load(), 0);
  EXPECT_EQ(agent::collection::BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(agent::collection::BuiltInMaxLatency.load(), 99999) << "the maximum only grows";
}

std::atomic<int> gPasses{0};
int gPassSize = 1;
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
    agent::collection::LastUploadTime = 0;
  }
  void TearDown() override {
    // The group and the outbox go before the scheduler and the clock.
    if (outbox_) outbox_->Shutdown();
    sched_.Stop();
    outbox_.reset();
  }
  void startGroup(int64_t queueLen, int64_t sec, agent::collection::RandomInt randInt = common::RandInt) {
    outbox_ = std::make_unique<agent::delivery::Outbox>(queueLen, std::vector<agent::delivery::Destination*>{},
                                                        agent::delivery::Outbox::Options{&clock_, [] { return int64_t{100000}; }});
    group_ = agent::collection::StartGroup(sched_, sec, {AGENT_COLLECTOR(countPass)}, {outbox_.get(), &clock_, std::move(randInt)});
  }
  size_t handedOn() { return outbox_->QueueLen() + outbox_->ItemsLen(); }
  // Moves the clock one second at a time, letting the scheduler settle after each, until `pred`
  // holds, at most `limit` seconds; returns the seconds moved.
  template <class Pred>
  int64_t advanceUntil(Pred pred, int64_t limit) {
    int64_t moved = 0;
    EXPECT_TRUE(clock_.Settle(sched_));
    while (!pred() && moved < limit) {
      clock_.Advance(1s);
      ++moved;
      EXPECT_TRUE(clock_.Settle(sched_));
    }
    return moved;
  }

  ConfigScope cfg_{[](agent::config::GlobalConfig& g) { g.Resender.Enabled = false; }};
  SteppingClock clock_{kStart, SteppingClock::Manual};
  common::Scheduler sched_{{.clock = &clock_}};
  std::unique_ptr<agent::delivery::Outbox> outbox_;
  common::Job group_;
};

TEST_F(CollectTask, StartsWithinOneOffsetAndKeepsTheInterval) {
  startGroup(1000, 10);
  int64_t waited = advanceUntil([&] { return handedOn() > 0; }, 30);
  EXPECT_GE(waited, 10) << "no pass before one full period";
  EXPECT_LE(waited, 19) << "offset below the interval, then one period";
  ASSERT_EQ(handedOn(), 1u);
  ASSERT_TRUE(clock_.Settle(sched_));  // the pass has ended
  EXPECT_EQ(agent::collection::LastUploadTime.load(), clock_.Now());
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 2; }, 30), 10);
}

// The start offset is drawn once, in whole seconds below the interval; the first pass comes one
// interval after it.
class CollectOffset : public CollectTask, public ::testing::WithParamInterface<int64_t> {};

TEST_P(CollectOffset, FirstPassAfterTheDrawnOffset) {
  const int64_t offset = GetParam();
  std::vector<int64_t> asked;
  startGroup(1000, 10, [&](int64_t n) {
    asked.push_back(n);
    return offset;
  });
  EXPECT_EQ(asked, std::vector<int64_t>{10});
  EXPECT_EQ(advanceUntil([&] { return handedOn() > 0; }, 30), 10 + offset);
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 2; }, 30), 10);
}
INSTANTIATE_TEST_SUITE_P(Offsets, CollectOffset, ::testing::Values(0, 3, 9));

// The wall clock stepping back or forward (an operator, a time daemon) neither stops collection
// nor runs passes back to back: the interval is kept on the monotonic clock.
TEST_F(CollectTask, WallClockStepsNeitherStopNorDoubleCollection) {
  startGroup(1000, 10);
  advanceUntil([&] { return handedOn() == 1; }, 30);
  ASSERT_EQ(handedOn(), 1u);
  clock_.Step(-3600s);
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 2; }, 30), 10) << "a step back does not hold it up";
  clock_.Step(3600s);
  EXPECT_EQ(advanceUntil([&] { return handedOn() == 3; }, 30), 10) << "a step forward does not hurry it";
  EXPECT_EQ(gPasses.load(), 3);
}

// A pass that finds the outbox full keeps its samples and gives its worker back; it goes on when
// the consumer makes room. Ticks missed meanwhile fold into one pass, and no sample is lost.
TEST_F(CollectTask, FullOutboxHoldsTheGroupWithoutAWorker) {
  gPassSize = 5;
  startGroup(2, 10);
  advanceUntil([&] { return gPasses.load() == 1; }, 30);
  ASSERT_EQ(gPasses.load(), 1);
  ASSERT_TRUE(clock_.Settle(sched_)) << "the waiting group holds no worker";
  EXPECT_EQ(outbox_->QueueLen(), 2u);
  EXPECT_EQ(agent::collection::LastUploadTime.load(), 0) << "not all handed on yet";
  for (int i = 0; i < 5; ++i) {  // five periods pass while the queue stays full
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.Settle(sched_));
  }
  EXPECT_EQ(gPasses.load(), 1) << "no new pass while samples are held";

  // The consumer's start pause (its longest, 9 s) passes with the clock, short of the next tick; the
  // rest needs no time.
  testsupport::FixedRandom random;
  outbox_->StartConsumer();
  ASSERT_TRUE(clock_.Settle(2)) << "the consumer has not begun its pause beside the timing thread";
  clock_.Advance(9s);
  ASSERT_TRUE(testsupport::Eventually([&] { return outbox_->ItemsLen() >= 10; }));
  ASSERT_TRUE(clock_.Settle(sched_));
  EXPECT_EQ(gPasses.load(), 2) << "the missed ticks folded into one pass";
  EXPECT_EQ(outbox_->ItemsLen(), 10u) << "every sample of both passes";
  EXPECT_GT(agent::collection::LastUploadTime.load(), 0);
}

TEST(Ticker, OverrunKeepsOnePendingTickAndDropsTheRest) {
  SteppingClock clock(kStart, SteppingClock::Manual);
  std::mutex mu;
  std::vector<int64_t> at;
  common::Scheduler sched({.clock = &clock});
  auto ticker = common::AddTicker(sched, "tick", 10s, 0s, &clock, [&](std::stop_token) {
    std::lock_guard lk(mu);
    at.push_back(clock.NowMillis() / 1000 - kStart);
    if (at.size() == 1) clock.Advance(35s);  // the first pass overruns three due ticks
  });
  auto ticks = [&] {
    std::lock_guard lk(mu);
    return at;
  };
  clock.Advance(10s);
  // The ticks due at 20, 30 and 40 fell in the first pass: the first of them runs at once, the
  // others are dropped.
  ASSERT_TRUE(clock.Settle(sched));
  ASSERT_EQ(ticks().size(), 2u);
  clock.Advance(4s);
  ASSERT_TRUE(clock.Settle(sched));
  EXPECT_EQ(ticks().size(), 2u) << "the schedule resumes on its grid, not from the late pass";
  clock.Advance(1s);
  ASSERT_TRUE(clock.Settle(sched));
  EXPECT_EQ(ticks().size(), 3u);
  sched.Stop();
  EXPECT_EQ(ticks(), (std::vector<int64_t>{10, 45, 50}));
}

// ---- history samplers ----

std::atomic<int> gIf{0}, gProc{0}, gCommon{0}, gSecond{0};
void secondStats() { ++gSecond; }

TEST(StartHistory, PeriodsAndWrittenBackFallbacks) {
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
    secondIf = secondProc = secondCommon = -1;
    static SteppingClock* gClock;
    gClock = &clock;
    auto at = [] { return gClock->NowMillis() / 1000 - kStart; };
    agent::collection::HistorySamplers s;
    s.Interfaces = {+[] { if (++gIf == 2) secondIf = gClock->NowMillis() / 1000 - kStart; }};
    s.Process = {+[] { if (++gProc == 2) secondProc = gClock->NowMillis() / 1000 - kStart; }};
    s.CommonProcess = {+[] { if (++gCommon == 2) secondCommon = gClock->NowMillis() / 1000 - kStart; }};
    s.EverySecond = {secondStats};
    std::atomic<bool> followed{false};
    s.KernelLogFollower = [&](const std::string&) -> common::Scheduler::Step {
      return [&](std::stop_token) {
        followed = true;
        return common::Scheduler::kUntilWoken;
      };
    };
    {
      common::Scheduler sched({.clock = &clock});
      agent::collection::StartHistory(sched, s);
      // Every sampler runs once at the start.
      ASSERT_TRUE(clock.Settle(sched));
      EXPECT_EQ(gSecond.load(), 1);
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
        ASSERT_TRUE(clock.Settle(sched)) << at();
        ASSERT_EQ(gSecond.load(), sec + 1) << at();
      }
      agent::collection::StopHistory();
    }
    EXPECT_EQ(secondIf.load(), c.wantNetPeriod);
    EXPECT_EQ(secondProc.load(), c.wantAgentPeriod);
    EXPECT_EQ(secondCommon.load(), c.wantCommonPeriod);
  }
}

// ---- one reading of everything (agent -once) ----

// What the fake samplers and collectors did, in order, with the monotonic time of each call.
std::vector<std::pair<std::string, int64_t>> gOnceCalls;
SteppingClock* gOnceClock = nullptr;
void onceCall(const std::string& what) { gOnceCalls.emplace_back(what, gOnceClock->MonoMillis()); }

void cpuSampler() {
  onceCall("sampler.cpu");
  gOnceClock->SleepFor(300ms);  // a slow list: the next list's window must not grow by it
}
void netSampler() {
  onceCall("sampler.net");
  logging::ERROR("[t][netSampler] read failed");
}
MetricList readings() {
  onceCall("readings");
  gOnceClock->SleepFor(200ms);  // a slow collector: the timestamp stays the pass's
  return {agent::sample::GaugeValue("sys.b", 2, {"k=2"}), agent::sample::GaugeValue("sys.a", 1),
          agent::sample::GaugeValue("sys.b", 3, {"k=1"})};
}
MetricList faulty() {
  onceCall("faulty");
  logging::ERROR("[t][faulty] first");
  logging::WARN("[t][faulty] a warning is no failure");
  logging::ERRORF("[t][faulty] second %d\n", 2);
  return {agent::sample::GaugeValue("sys.c", 4)};
}
MetricList routine() {
  onceCall("routine");
  logging::RoutineErrors r;
  logging::ERROR("[t][routine] optional companion absent");
  return {agent::sample::GaugeValue("sys.d", 5)};
}
MetricList notFinite() {
  onceCall("notFinite");
  return {agent::sample::GaugeValue("sys.e", std::nan(""), {"cpu=cpu1"}), agent::sample::GaugeValue("sys.e", 6)};
}

class CollectOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetLineHandler([](int, std::string_view) {});
    gOnceCalls.clear();
    gOnceClock = &clock_;
    samplers_.EverySecond = {cpuSampler};
    samplers_.Interfaces = {netSampler};
    samplers_.KernelLogFollower = [this](const std::string&) -> common::Scheduler::Step {
      followed_ = true;
      return [](std::stop_token) { return common::Scheduler::kEnd; };
    };
    opts_.groups = {{"cpu", Every::CpuInterval, {AGENT_COLLECTOR(readings), AGENT_COLLECTOR(faulty)}},
                    {"agent", Every::TransferInterval, {AGENT_COLLECTOR(routine), AGENT_COLLECTOR(notFinite)}}};
    opts_.samplers = &samplers_;
    opts_.clock = &clock_;
  }
  void TearDown() override {
    gOnceClock = nullptr;
    logging::SetLineHandler(nullptr);
  }
  using Every = agent::collection::Every;

  SteppingClock clock_{kStart, SteppingClock::Auto};
  agent::collection::HistorySamplers samplers_;
  agent::collection::OnceOptions opts_;
  bool followed_ = false;
};

TEST_F(CollectOnceTest, TwoSamplerReadingsAPauseApartThenEveryCollectorOnce) {
  ConfigScope cfg([](agent::config::GlobalConfig& g) {
    g.Ip = "10.1.2.3";
    g.Transfer.Enabled = true;
    g.Transfer.Interval = 30;
    g.Interval.Cpu = 5;
  });
  const int64_t mono0 = clock_.MonoMillis();
  auto r = agent::collection::CollectOnce(opts_);

  // Each sampler list reads again one pause after its own first reading.
  std::vector<std::pair<std::string, int64_t>> want = {
      {"sampler.cpu", mono0}, {"sampler.net", mono0 + 300},  // first reading
      {"sampler.cpu", mono0 + 1000}, {"sampler.net", mono0 + 1300},  // the one the rates come from
      {"readings", mono0 + 1300}, {"faulty", mono0 + 1500}, {"routine", mono0 + 1500}, {"notFinite", mono0 + 1500}};
  EXPECT_EQ(gOnceCalls, want);
  EXPECT_FALSE(followed_);  // the kernel-log follower watches over time: not part of one reading
  EXPECT_FALSE(r.disabled);

  // Sorted by metric, then tags; stamped as a pass stamps them: one timestamp, the group's interval.
  std::vector<std::string> lines;
  for (const auto& m : r.samples) lines.push_back(agent::sample::EncodeMetricLine(m));
  const std::string ts = std::to_string(kStart + 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"Metric":"sys.a","Endpoint":"10.1.2.3","Value":1,"Timestamp":)" + ts + R"(,"MetricType":"gauge","Frequency":5})",
                       R"({"Metric":"sys.b","Endpoint":"10.1.2.3","Tags":"k=1","Value":3,"Timestamp":)" + ts + R"(,"MetricType":"gauge","Frequency":5})",
                       R"({"Metric":"sys.b","Endpoint":"10.1.2.3","Tags":"k=2","Value":2,"Timestamp":)" + ts + R"(,"MetricType":"gauge","Frequency":5})",
                       R"({"Metric":"sys.c","Endpoint":"10.1.2.3","Value":4,"Timestamp":)" + ts + R"(,"MetricType":"gauge","Frequency":5})",
                       R"({"Metric":"sys.d","Endpoint":"10.1.2.3","Value":5,"Timestamp":)" + ts + R"(,"MetricType":"gauge","Frequency":30})",
                       R"({"Metric":"sys.e","Endpoint":"10.1.2.3","Value":6,"Timestamp":)" + ts + R"(,"MetricType":"gauge","Frequency":30})",
                   }));

  // One failure per failing collector or sampler, with its first error; a warning or a routine
  // state of the host is none.
  std::vector<std::string> failures;
  for (const auto& f : r.failures) failures.push_back(f.group + "|" + f.collector + "|" + f.error);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "history|sampler.net|[t][netSampler] read failed (and 1 more)",
                          "cpu|faulty|[t][faulty] first (and 1 more)",
                          "agent|notFinite|sample sys.e{cpu=cpu1} has the value NaN, which a line cannot hold",
                      }));
}

TEST_F(CollectOnceTest, TransferOffCollectsNothing) {
  ConfigScope cfg([](agent::config::GlobalConfig& g) { g.Transfer.Enabled = false; });
  auto r = agent::collection::CollectOnce(opts_);
  EXPECT_TRUE(r.disabled);
  EXPECT_TRUE(r.samples.empty());
  EXPECT_TRUE(gOnceCalls.empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// ---- log cleaner ----

}  // namespace
