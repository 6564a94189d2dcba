#include <gtest/gtest.h>

#include <memory>

#include "agent/collectors/process.h"
#include "common/clock.h"
#include "common/expiring_cache.h"
#include "fakes.h"
#include "support/stepping_clock.h"

using namespace agent;
using namespace std::chrono_literals;
using testsupport::SteppingClock;

namespace {

class ProcessHistory : public ::testing::Test {
 protected:
  static constexpr int64_t t0 = 1800000000;
  void SetUp() override {
    clock_ = std::make_shared<SteppingClock>(t0);  // still until set
    common::SetDefaultClock(clock_);
    collectors::MakeProcessDataMap();
    collectors::GProcessCPUMap().Clear();
  }
  void TearDown() override {
    common::SetDefaultClock(nullptr);
    collectors::GProcessCPUMap().Clear();
  }
  std::vector<testfx::FakeProcess> workers(const std::vector<pid_t>& pids) {
    std::vector<testfx::FakeProcess> ps;
    for (pid_t p : pids) ps.push_back({p, {"/opt/bin/worker", "--queue=a"}, "worker"});
    ps.push_back({1, {"/sbin/init"}, "init"});
    return ps;
  }
  std::shared_ptr<SteppingClock> clock_;
  testfx::FakeProc proc_;
};

}  // namespace

TEST_F(ProcessHistory, SleepsOnChangingPidsAndRecovers) {
  struct Pass {
    int64_t at;                 // seconds after t0
    std::vector<pid_t> pids;    // matching processes of this pass
    std::string aliveTag;       // tag of the leading alive sample
    std::string procTag;        // tag of the per-process samples
    bool awake;                 // state after the pass
    int newThreads;             // new ids counted after the pass
  } passes[] = {
      {0, {100}, "process=worker", "process=worker,pid=100", true, 0},  // new: ids recorded, not counted
      {30, {101}, "process=worker,pid=100", "process=worker,pid=101", true, 1},
      {60, {102}, "process=worker,pid=101", "process=worker,pid=102", true, 2},
      {90, {103}, "process=worker,pid=102", "process=worker,pid=103", true, 3},
      {120, {104}, "process=worker,pid=103", "process=worker,pid=104", true, 4},
      {150, {105}, "process=worker,pid=104", "process=worker,pid=105", true, 5},
      {180, {106}, "process=worker,pid=105", "process=worker,pid=106", true, 6},  // sixth new id
      // Asleep from the start of the next pass: the placeholder everywhere.
      {210, {107}, "process=worker,pid=-1", "process=worker,pid=-1", false, 6},
      // One known id and one new one: not stable yet.
      {240, {107, 108}, "process=worker,pid=-1", "process=worker,pid=-1", false, 6},
      // Only known ids: recovers at the end of the pass.
      {270, {107, 108}, "process=worker,pid=-1", "process=worker,pid=-1", true, 0},
      // Awake, but within 180 s of the last asleep pass (270): still the placeholder.
      {300, {107}, "process=worker,pid=-1", "process=worker,pid=-1", true, 0},
      {449, {107}, "process=worker,pid=-1", "process=worker,pid=-1", true, 0},
      {450, {107}, "process=worker,pid=-1", "process=worker,pid=107", true, 0},
      // A known id again and a new one while awake: counted once.
      {480, {107, 109}, "process=worker,pid=107", "process=worker,pid=109", true, 1},
  };
  host::ProcFs fs(proc_.root());
  for (auto& p : passes) {
    SCOPED_TRACE(p.at);
    clock_->Set(t0 + p.at);
    proc_.set(workers(p.pids));
    auto m = collectors::ProcessMetricsSafe(fs, {"worker"});
    // alive 1, then per process: open files, run time, memory, rss, alive (no CPU sampled yet).
    ASSERT_EQ(m.size(), 1 + 5 * p.pids.size());
    EXPECT_EQ(m[0].metric(), "sys.host.process.alive");
    EXPECT_EQ(m[0].value(), 1);
    EXPECT_EQ(m[0].tags(), p.aliveTag);
    // The last process's samples carry the tag as it stands after that process.
    EXPECT_EQ(m.back().tags(), p.procTag);
    auto h = collectors::ProcessDataMap().Get("worker");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->status, p.awake);
    EXPECT_EQ((*h)->newThreadNum, p.newThreads);
  }
  // Nothing matches: one alive 0 with the last tag, and the history is left as it was.
  clock_->Set(t0 + 510);
  proc_.set(workers({}));
  auto m = collectors::ProcessMetricsSafe(fs, {"worker"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].value(), 0);
  EXPECT_EQ(m[0].tags(), "process=worker,pid=109");
}

TEST_F(ProcessHistory, SamplesOfOneProcess) {
  proc_.set({{4242, {"/usr/sbin/nginx", "-g", "daemon off;"}, "nginx", /*start*/ 1000, /*pages*/ 512, /*files*/ 7},
             {4243, {"nginx: worker process"}, "nginx"},  // matched by arguments and name: listed once
             {4244, {"/usr/bin/vim", "notes"}, "vim"}});
  // Boot at kBootTime, started 1000 s later.
  clock_->Set(testfx::FakeProc::kBootTime + 1600);
  collectors::addProcessStat(4242, 12.34);
  auto m = collectors::ProcessMetricsSafe(host::ProcFs(proc_.root()), {"", "nginx", "absent"});
  // alive; 6 samples for 4242 (CPU sampled); 5 for 4243; alive 0 for "absent".
  ASSERT_EQ(m.size(), 1u + 6 + 5 + 1);
  std::vector<std::string> names;
  for (size_t i = 1; i <= 6; ++i) {
    names.push_back(m[i].metric());
    EXPECT_EQ(m[i].tags(), "process=nginx,pid=4242");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sys.host.process.open.file", "sys.host.process.etime",
                                             "sys.host.process.cpu.usage", "sys.host.process.memory.usage",
                                             "sys.host.process.rss", "sys.host.process.alive"}));
  EXPECT_EQ(m[1].value(), 7);
  EXPECT_EQ(m[2].value(), 600);
  EXPECT_EQ(m[3].value(), 12.3);
  EXPECT_EQ(m[5].value(), 512.0 * sysconf(_SC_PAGESIZE));
  EXPECT_EQ(m[7].tags(), "process=nginx,pid=4243");
  EXPECT_EQ(m.back().metric(), "sys.host.process.alive");
  EXPECT_EQ(m.back().value(), 0);
  EXPECT_EQ(m.back().tags(), "process=absent");
}

TEST_F(ProcessHistory, UnreadableProcessSkipsTheNameButAVanishedOneDoesNot) {
  proc_.set({{500, {"worker"}, "worker"}});
  host::ProcFs fs(proc_.root());
  // Listed but gone before its files were read: passed over.
  auto found = collectors::getInfoByProcName("worker", {499, 500}, fs);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<pid_t>{500}));
  // Present but its command line cannot be read: the name is skipped for the pass.
  std::filesystem::remove(proc_.pidDir(500) + "/cmdline");
  std::string err;
  EXPECT_FALSE(collectors::getInfoByProcName("worker", {500}, fs, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(collectors::ProcessMetricsSafe(fs, {"worker"}).empty());
  EXPECT_TRUE(collectors::ProcessMetricsSafe(host::ProcFs(proc_.root() + "/missing"), {"worker"}).empty());
}

TEST_F(ProcessHistory, EmptyWatchListsGiveNothing) {
  collectors::SetProcessTask({});
  collectors::SetPorts({});
  EXPECT_TRUE(collectors::ProcessMetricsSafe().empty());
  EXPECT_TRUE(collectors::PortMetrics().empty());
}

TEST_F(ProcessHistory, CpuTable) {
  auto [v, err] = collectors::getProcessStat(77);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "[getProcessStat] GProcessCPUMap no this pid");
  EXPECT_EQ(v, 0);
  collectors::addProcessStat(77, 3.5);
  collectors::addProcessStat(77, 4.5);  // overwritten
  EXPECT_EQ(collectors::getProcessStat(77).first, 4.5);
  EXPECT_TRUE(collectors::getProcessStat(77).second.ok());
}

TEST(ExpiringCache, EntriesExpireAndAreSweptLazily) {
  auto clock = std::make_shared<SteppingClock>(1000);
  common::SetDefaultClock(clock);
  {
    common::ExpiringCache<std::string, int> c(100s, 200s);
    c.Set("a", 1);
    c.Set("forever", 2, common::ExpiringCache<std::string, int>::kNoExpiration);
    c.Set("short", 3, 10s);
    clock->Set(1009);
    EXPECT_EQ(c.Get("short"), 3);
    clock->Set(1010);
    EXPECT_FALSE(c.Get("short"));  // expired at exactly its lifetime
    EXPECT_EQ(c.Get("a"), 1);
    clock->Set(1090);
    c.Set("a", 5);  // storing restarts the lifetime
    clock->Set(1150);
    EXPECT_EQ(c.Get("a"), 5);
    EXPECT_EQ(c.Size(), 2u);
    EXPECT_EQ(c.StoredCount(), 3u);  // "short" still held until the sweep
    clock->Set(1200);
    EXPECT_FALSE(c.Get("a"));  // the first access after the sweep interval sweeps
    EXPECT_EQ(c.StoredCount(), 1u);
    clock->Set(1000 + 100000);
    EXPECT_EQ(c.Get("forever"), 2);
    c.Delete("forever");
    EXPECT_EQ(c.Size(), 0u);
  }
  common::SetDefaultClock(nullptr);
}
