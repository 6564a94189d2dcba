#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/cache/receive.h"
#include "agent/config/config.h"
#include "agent/cron/cron.h"
#include "common/scheduler.h"
#include "support/config_scope.h"
#include "support/scratch_dir.h"
#include "support/stepping_clock.h"

using namespace std::chrono_literals;
using agent::funcs::MetricList;
using testsupport::ConfigScope;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

constexpr int64_t kStart = 1700000000;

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
  EXPECT_EQ(got, (std::vector<int64_t>{60, 20, 60, 60, 15, 60, 30, 60, 60, 60, 60, 60, 60, 60, 60}));

  // A later change of the configuration leaves the built table alone.
  agent::config::UpdateConfig([](agent::config::GlobalConfig& g) { g.Interval.Cpu = 5; });
  EXPECT_EQ(agent::cron::Mappers[5].Interval, 60);
}

// ---- one collection pass ----

SteppingClock* gPassClock = nullptr;

MetricList twoSlowSamples() {
  gPassClock->SleepFor(3s);  // a slow reading: the pass spans several seconds
  auto a = agent::funcs::GaugeValue("sys.a", 1);
  auto b = agent::funcs::GaugeValue("sys.b", 2, {"k=v"});
  b.set_endpoint("someone-else");
  return {a, b};
}
MetricList nothing() { return {}; }
MetricList oneSample() { return {agent::funcs::GaugeValue("sys.c", 3)}; }

class CollectPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_unique<ConfigScope>([](agent::config::GlobalConfig& g) {
      g.Ip = "10.1.2.3";
      g.Package.Size = 3;
      g.Resender.Enabled = false;
    });
    gPassClock = &clock_;
    agent::cache::Sender s;
    s.Update = [this](const MetricList& v, int) {
      std::lock_guard lk(mu_);
      batches_.push_back(v);
      return common::Status();
    };
    s.UpdateGary = [](const MetricList&) { return common::Status(); };
    rd_ = std::make_unique<agent::cache::ReceiveData>(100, agent::cache::ReceiveData::Options{s, &clock_, &spool_});
    agent::cron::BuiltInProcesNum = 0;
    agent::cron::BuiltInCurrentLatency = 0;
    agent::cron::BuiltInMaxLatency = 0;
    agent::cron::LastUploadTime = 0;
  }
  void TearDown() override {
    rd_.reset();
    gPassClock = nullptr;
  }
  std::vector<MetricList> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }

  SteppingClock clock_{kStart, SteppingClock::Auto};
  std::unique_ptr<ConfigScope> cfg_;
  agent::cache::Spool spool_;
  std::unique_ptr<agent::cache::ReceiveData> rd_;
  std::mutex mu_;
  std::vector<MetricList> batches_;
};

TEST_F(CollectPassTest, StampsEverySampleWithOneTimestamp) {
  std::vector<agent::cron::Collector> fns = {AGENT_COLLECTOR(twoSlowSamples), AGENT_COLLECTOR(nothing),
                                             AGENT_COLLECTOR(oneSample)};
  int64_t t = clock_.NowMillis() + 250;
  agent::cron::collectPass(30, fns, t, {}, {rd_.get(), &clock_});
  EXPECT_EQ(agent::cron::LastUploadTime.load(), kStart + 3);
  rd_->StoreMetricValue(100);  // the consumer batches what the pass queued
  ASSERT_TRUE(testsupport::Eventually([&] { return batches().size() == 1; }));
  auto b = batches()[0];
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
  EXPECT_EQ(agent::cron::BuiltInCurrentLatency.load(), 3000 - 250);
  EXPECT_EQ(agent::cron::BuiltInMaxLatency.load(), 3000 - 250);
}

TEST_F(CollectPassTest, EmptyPassHandsNothingOn) {
  agent::cron::LastUploadTime = 42;
  agent::cron::BuiltInMaxLatency = 99999;
  std::vector<agent::cron::Collector> fns = {AGENT_COLLECTOR(nothing), {nullptr, "missing"}};
  agent::cron::collectPass(30, fns, clock_.NowMillis(), {}, {rd_.get(), &clock_});
  EXPECT_EQ(agent::cron::LastUploadTime.load(), 42);
  EXPECT_EQ(agent::cron::BuiltInProcesNum.load(), 0);
  EXPECT_EQ(agent::cron::BuiltInCurrentLatency.load(), 0);
  EXPECT_EQ(agent::cron::BuiltInMaxLatency.load(), 99999) << "the maximum only grows";
  EXPECT_EQ(rd_->QueueLen(), 0u);
}

int gPasses = 0;
MetricList countPass() {
  ++gPasses;
  return {agent::funcs::GaugeValue("sys.tick", gPasses)};
}

TEST(CollectTask, StartsWithinOneOffsetAndKeepsTheInterval) {
  ConfigScope cfg([](agent::config::GlobalConfig& g) { g.Resender.Enabled = false; });
  SteppingClock clock(kStart, SteppingClock::Manual);
  agent::cache::ReceiveData rd(1000, {{}, &clock, nullptr});
  gPasses = 0;
  std::vector<agent::cron::Collector> fns = {AGENT_COLLECTOR(countPass)};
  common::Scheduler sched({.clock = &clock});
  agent::cron::StartGroup(sched, 10, fns, {&rd, &clock});
  int64_t waited = 0;
  while (rd.QueueLen() == 0 && waited < 30) {
    testsupport::Eventually([&] { return rd.QueueLen() > 0; }, 50ms);
    if (rd.QueueLen() > 0) break;
    ASSERT_TRUE(testsupport::Eventually([&] { return sched.Idle(); }));
    clock.Advance(1s);
    ++waited;
  }
  EXPECT_GE(waited, 10) << "no pass before one full period";
  EXPECT_LE(waited, 19) << "offset below the interval, then one period";
  ASSERT_EQ(rd.QueueLen(), 1u);
  ASSERT_TRUE(testsupport::Eventually([&] { return sched.Idle(); }));
  clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rd.QueueLen(), 1u);
  clock.Advance(1s);
  EXPECT_TRUE(testsupport::Eventually([&] { return rd.QueueLen() == 2; }));
}

TEST(Ticker, OverrunKeepsOnePendingTickAndDropsTheRest) {
  SteppingClock clock(kStart, SteppingClock::Manual);
  std::mutex mu;
  std::vector<int64_t> at;
  common::Scheduler sched({.clock = &clock});
  common::AddTicker(sched, "tick", 10000, 0, &clock, [&](std::stop_token) {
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
  ASSERT_TRUE(testsupport::Eventually([&] { return ticks().size() == 2 && sched.Idle(); }));
  clock.Advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks().size(), 2u) << "the schedule resumes on its grid, not from the late pass";
  clock.Advance(1s);
  ASSERT_TRUE(testsupport::Eventually([&] { return ticks().size() == 3; }));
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
    agent::cron::HistorySamplers s;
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
      agent::cron::StopHistory();
    }
    EXPECT_EQ(secondIf.load(), c.wantNetPeriod);
    EXPECT_EQ(secondProc.load(), c.wantAgentPeriod);
    EXPECT_EQ(secondCommon.load(), c.wantCommonPeriod);
  }
}

// ---- log cleaner ----

void touch(const std::string& path, int64_t mtime) {
  std::ofstream(path) << "x";
  struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimes(path.c_str(), tv);
}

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
    for (int i = 0; i <= 15; ++i) touch(tmp.sub(name(i)), kStart - 60);
    touch(tmp.sub(c.prefix + "notes.txt"), kStart - 60);     // prefixed, not the logger's: kept
    touch(tmp.sub("other_202311140.log"), kStart - 999999);  // not prefixed: never touched
    std::filesystem::create_directory(tmp.sub(c.prefix + "dir"));
    agent::cron::cleanLog(&clock);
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
  touch(tmp.sub("brenfold_202311149.log"), kStart - 3601);
  touch(tmp.sub("brenfold_202311148.log"), kStart - 3599);
  touch(tmp.sub("brenfold_old.txt"), kStart - 4000);
  agent::cron::cleanLog(&clock);
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("brenfold_202311149.log")));
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("brenfold_202311148.log")));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("brenfold_old.txt")));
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
  common::Scheduler sched;
  agent::cron::StartCleanLog(sched);
  ASSERT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(tmp.sub("brenfold_202311149.log")); }));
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
  EXPECT_EQ(agent::config::Config()->Log.Logretention, 10);
}

}  // namespace
