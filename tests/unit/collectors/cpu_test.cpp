#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "agent/collectors/cpustat.h"
#include "samples.h"

using agent::collectors::CpuHistory;
using hosttest::gaugeValue;
using hosttest::metricsWithTags;
using hosttest::sampleValue;
namespace host = agent::host;

namespace {

// Lines may carry fewer columns than the kernel writes. The tests rely on absent columns adding
// nothing to the total, so four numbers are enough for user, nice, system and idle.
host::ProcStat reading(const std::string& text) {
  host::ProcStat ps;
  host::ParseProcStat(text, ps);
  return ps;
}

void push(CpuHistory& h, const std::string& text) { h.Push(reading(text)); }

// Compared as an ordered vector, so the order here is part of the expectation. These are the ten
// samples a CPU contributes once it has a window; guest_nice has none of its own.
const char* kPerCpu[] = {"sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",
                         "sys.host.cpu.softirq", "sys.host.cpu.idle", "sys.host.cpu.user",
                         "sys.host.cpu.nice", "sys.host.cpu.system", "sys.host.cpu.steal",
                         "sys.host.cpu.guest"};

}  // namespace

TEST(CpuMetrics, EmptyUntilTwoReadings) {
  CpuHistory h;
  EXPECT_FALSE(h.Prepared());
  EXPECT_TRUE(h.Metrics().empty());
  // cpu71 appears in no other test here, so a gauge found under that label could only come from
  // this single reading.
  push(h, "cpu0 1 1 1 1\ncpu71 10 0 0 10\n");
  EXPECT_FALSE(h.Prepared());
  EXPECT_TRUE(h.Metrics().empty());
  EXPECT_FALSE(agent::collectors::ProCpuUsage().Has({{"cpu", "cpu71"}}));
  // The newest reading comes first, and the second slot stays empty until another push.
  auto [newest, previous] = h.Get();
  EXPECT_TRUE(newest.has_value());
  EXPECT_FALSE(previous.has_value());
}

TEST(CpuMetrics, PercentagesOfTheWindow) {
  CpuHistory h;
  //             user nice system idle iowait irq softirq steal guest guest_nice
  push(h, "cpu72 100 0 100 800 0 0 0 0 0 0\n");
  push(h, "cpu72 200 10 130 895 20 10 20 15 5 10\n");
  // Total moved by 300: user 100 (guest 5 inside it), nice 10 (guest_nice 10 inside it), system 30,
  // idle 95, iowait 20, irq 10, softirq 20, steal 15.
  ASSERT_TRUE(h.Prepared());
  auto list = h.Metrics();
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(metricsWithTags(list, "cpu=cpu72"), std::vector<std::string>(std::begin(kPerCpu), std::end(kPerCpu)));
  struct Want {
    const char* metric;
    double sample;
    double exact;
    agent::collectors::GaugeFamily& gauge;
  } wants[] = {
      {"sys.host.cpu.usage", 68.3, 100.0 * 205 / 300, agent::collectors::ProCpuUsage()},
      {"sys.host.cpu.idle", 31.7, 100.0 * 95 / 300, agent::collectors::ProcCpuIdle()},
      {"sys.host.cpu.user", 33.3, 100.0 * 100 / 300, agent::collectors::ProcCpuUser()},
      {"sys.host.cpu.nice", 3.3, 100.0 * 10 / 300, agent::collectors::ProcCpuNice()},
      {"sys.host.cpu.system", 10, 10, agent::collectors::ProcCpuSystem()},
      {"sys.host.cpu.iowait", 6.7, 100.0 * 20 / 300, agent::collectors::ProCpuIowait()},
      {"sys.host.cpu.irq", 3.3, 100.0 * 10 / 300, agent::collectors::ProCpuIrq()},
      {"sys.host.cpu.softirq", 6.7, 100.0 * 20 / 300, agent::collectors::ProCpuSoftIrq()},
      {"sys.host.cpu.steal", 5, 5, agent::collectors::ProcCpuSteal()},
      {"sys.host.cpu.guest", 1.7, 100.0 * 5 / 300, agent::collectors::ProcCpuGuest()},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(sampleValue(list, w.metric, "cpu=cpu72"), w.sample) << w.metric;
    // Gauges carry the unrounded value.
    EXPECT_DOUBLE_EQ(gaugeValue(w.gauge, {{"cpu", "cpu72"}}).value_or(-1), w.exact) << w.metric;
  }
  EXPECT_DOUBLE_EQ(h.Percent(CpuHistory::User, "cpu72"), 100.0 * 100 / 300);
  EXPECT_TRUE(std::isnan(h.Percent(CpuHistory::User, "cpu99")));
}

// A CPU whose total did not move leaves nothing to divide by, so its last real window is reported
// again. Here cpu1 first moves by 10 user and 90 idle ticks, and that 10 percent has to survive
// two further readings with identical counters.
TEST(CpuMetrics, CounterThatDidNotMoveKeepsItsLastWindow) {
  CpuHistory h;
  push(h, "cpu0 100 0 0 100\ncpu1 100 0 0 100\n");
  push(h, "cpu0 150 0 0 150\ncpu1 110 0 0 190\n");  // cpu0 50% busy, cpu1 10%
  // cpu1 stays idle-free and unchanged; cpu0 moves again at 100%.
  push(h, "cpu0 250 0 0 150\ncpu1 110 0 0 190\n");
  auto list = h.Metrics();
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu0"), 100);
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu1"), 10);
  // Still frozen a second later: the same last window.
  push(h, "cpu0 300 0 0 200\ncpu1 110 0 0 190\n");
  list = h.Metrics();
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu0"), 50);
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu1"), 10);
  // Moving again: a fresh window against the last stored entry.
  push(h, "cpu0 400 0 0 200\ncpu1 130 0 0 270\n");
  list = h.Metrics();
  // User went from 110 to 130 and idle from 190 to 270, so 20 of 100 ticks were busy.
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu1"), 20);
}

// With no earlier window to repeat, a frozen CPU is omitted and not reported as 0 percent, which
// would look like a measurement.
TEST(CpuMetrics, UnmovedCpuWithoutAnyWindowIsLeftOut) {
  CpuHistory h;
  push(h, "cpu0 100 0 0 100\ncpu1 5 0 0 5\n");
  push(h, "cpu0 200 0 0 100\ncpu1 5 0 0 5\n");
  auto list = h.Metrics();
  EXPECT_TRUE(metricsWithTags(list, "cpu=cpu1").empty());
  EXPECT_EQ(metricsWithTags(list, "cpu=cpu0").size(), 10u);
  // The four threshold samples are always there, without tags.
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.softirq.higher50", ""), 0);
  EXPECT_EQ(list.size(), 14u);
}

// The drop still counts in the total: 50 user + 40 idle - 10 iowait = 80, hence 50 / 80 = 62.5 for
// user. Only the iowait share itself is held at zero.
TEST(CpuMetrics, IowaitGoingBackwardsIsZero) {
  CpuHistory h;
  push(h, "cpu0 100 0 0 100 50\n");
  push(h, "cpu0 150 0 0 140 40\n");  // iowait 50 -> 40
  auto list = h.Metrics();
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.iowait", "cpu=cpu0"), 0);
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.user", "cpu=cpu0"), 62.5);  // total moved 80
}

// The first user value is 2^64 - 10, so unsigned subtraction from 10 gives 20. The line's total
// wraps as well, from 90 to 190, and its difference of 100 is still right.
TEST(CpuMetrics, CountersWrapAround) {
  CpuHistory h;
  // The user counter wraps past 2^64; the difference is still 20 ticks of 100.
  push(h, "cpu0 18446744073709551606 0 0 100\n");
  push(h, "cpu0 10 0 0 180\n");
  auto list = h.Metrics();
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu0"), 20);
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.idle", "cpu=cpu0"), 80);
}

TEST(CpuMetrics, SoftirqThresholdsSkipTheAggregateLine) {
  CpuHistory h;
  push(h,
       "cpu 0 0 0 0 0 0 0\n"
       "cpu0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0\ncpu2 0 0 0 0 0 0 0\ncpu3 0 0 0 0 0 0 0\ncpu4 0 0 0 0 0 0 0\n");
  // softirq share per line: cpu 95, cpu0 92, cpu1 exactly 50, cpu2 49.9, cpu3 70, cpu4 85.
  push(h,
       "cpu 0 0 0 50 0 0 950\n"
       "cpu0 0 0 0 80 0 0 920\ncpu1 0 0 0 500 0 0 500\ncpu2 0 0 0 501 0 0 499\n"
       "cpu3 0 0 0 300 0 0 700\ncpu4 0 0 0 150 0 0 850\n");
  auto list = h.Metrics();
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.softirq", "cpu=cpu"), 95);
  // The limits are inclusive: cpu0, cpu1, cpu3 and cpu4 count, with cpu1 at exactly 50, while cpu2
  // at 49.9 does not. Counting the aggregate line too would give 5.
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.softirq.higher50", ""), 4);
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.softirq.higher70", ""), 3);
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.softirq.higher85", ""), 2);
  // Only cpu0 at 92 reaches this limit. The aggregate at 95 would raise the result to 2, although
  // it still gets its own ten percentage samples.
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.softirq.higher90", ""), 1);
  // Per-CPU samples come first, the counters last.
  EXPECT_EQ(list.size(), 6u * 10 + 4);
  EXPECT_EQ(list[list.size() - 4].metric(), "sys.host.cpu.softirq.higher50");
  EXPECT_EQ(list.back().metric(), "sys.host.cpu.softirq.higher90");
}

// A window needs the same CPU in both readings, so one that has just appeared or just vanished has
// no samples, and the remaining CPUs are unaffected.
TEST(CpuMetrics, CpuComingOnlineOrGoingAway) {
  CpuHistory h;
  push(h, "cpu0 10 0 0 10\ncpu1 10 0 0 10\n");
  push(h, "cpu0 20 0 0 20\ncpu2 10 0 0 10\n");  // cpu1 gone, cpu2 new
  auto list = h.Metrics();
  EXPECT_EQ(metricsWithTags(list, "cpu=cpu0").size(), 10u);
  EXPECT_TRUE(metricsWithTags(list, "cpu=cpu1").empty());
  EXPECT_TRUE(metricsWithTags(list, "cpu=cpu2").empty());
  // cpu2's counters do not move: no older entry to fall back on, and no crash.
  push(h, "cpu0 30 0 0 30\ncpu2 10 0 0 10\n");
  list = h.Metrics();
  EXPECT_TRUE(metricsWithTags(list, "cpu=cpu2").empty());
  push(h, "cpu0 40 0 0 40\ncpu2 20 0 0 10\n");
  list = h.Metrics();
  // User moved by 10 and idle by nothing, so the first real window of cpu2 is fully busy.
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu2"), 100);
}

TEST(CpuMetrics, GetCopiesBothReadings) {
  CpuHistory h;
  push(h, "cpu0 1 2 3 4\nctxt 9\n");
  push(h, "cpu0 2 2 3 4\nctxt 10\n");
  auto [newest, previous] = h.Get();
  ASSERT_TRUE(newest && previous);
  EXPECT_EQ(newest->Ctxt, 10u);
  EXPECT_EQ(previous->Ctxt, 9u);
  EXPECT_EQ(newest->Find("cpu0")->User, 2u);
  // Total is the sum of the line's columns, 1 + 2 + 3 + 4.
  EXPECT_EQ(previous->Find("cpu0")->Total, 10u);
}

// A host running virtual machines: the kernel counts guest time inside user (and guest_nice inside
// nice), so the total holds each tick once and the shares add up to 100.
TEST(CpuMetrics, GuestTimeCountsOnce) {
  CpuHistory h;
  for (const char* f : {"proc_stat_vmhost_t0", "proc_stat_vmhost_t1"})
    ASSERT_TRUE(h.Update((std::string(FIXTURES_DIR) + "/host/" + f).c_str()).ok()) << f;
  // Window: user +600 (guest +400 of it), nice +50 (guest_nice +40 of it), system +200, idle +150.
  auto list = h.Metrics();
  struct Want {
    const char* metric;
    double value;
  } wants[] = {{"sys.host.cpu.usage", 85}, {"sys.host.cpu.idle", 15},  {"sys.host.cpu.user", 60},
               {"sys.host.cpu.nice", 5},   {"sys.host.cpu.system", 20}, {"sys.host.cpu.guest", 40}};
  for (const char* cpu : {"cpu=cpu", "cpu=cpu0"})
    for (const auto& w : wants) EXPECT_EQ(sampleValue(list, w.metric, cpu), w.value) << w.metric << " " << cpu;
}

// A counter that went back (not one wrap past 2^64) gives no sample for that window; the next
// window is measured from the new counters.
TEST(CpuMetrics, CounterThatWentBackGivesNoWindow) {
  CpuHistory h;
  push(h, "cpu0 5000 0 0 5000\ncpu1 100 0 0 100\n");
  push(h, "cpu0 10 0 0 20\ncpu1 150 0 0 150\n");
  auto list = h.Metrics();
  EXPECT_TRUE(metricsWithTags(list, "cpu=cpu0").empty());
  EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu1"), 50);
  EXPECT_TRUE(std::isnan(h.Percent(CpuHistory::Usage, "cpu0")));
  push(h, "cpu0 40 0 0 30\ncpu1 200 0 0 200\n");
  EXPECT_EQ(sampleValue(h.Metrics(), "sys.host.cpu.usage", "cpu=cpu0"), 75);
}

// Hosts of any size and CPU numbering: all 15 of a 15-CPU host, a host with CPUs 4-7 offline (the
// kernel leaves them out of /proc/stat), and a container restricted to a cpuset whose lines keep
// the host's numbers. Each CPU is compared with its own older line (cpu1 never with cpu14): CPU N
// is busy (N + 1) * 5 percent of the window.
TEST(CpuMetrics, EveryCpuOfAnySetIsReportedAgainstItsOwnLine) {
  struct Case {
    const char* what;
    std::vector<int> cpus;
  } cases[] = {
      {"15 CPUs", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"CPUs 4-7 offline", {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14}},
      {"cpuset 2,5,9,14", {2, 5, 9, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string older = "cpu  1000 0 0 1000\n", newer = "cpu  1100 0 0 1900\n";
    for (int n : c.cpus) {
      older += "cpu" + std::to_string(n) + " 1000 0 0 1000 0 0 0 0 0 0\n";
      newer += "cpu" + std::to_string(n) + " " + std::to_string(1000 + (n + 1) * 5) + " 0 0 " +
               std::to_string(1000 + 100 - (n + 1) * 5) + " 0 0 0 0 0 0\n";
    }
    CpuHistory h;
    push(h, older);
    push(h, newer);
    auto list = h.Metrics();
    EXPECT_EQ(list.size(), (c.cpus.size() + 1) * 10 + 4);
    EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", "cpu=cpu"), 10);
    for (int n = 0; n < 15; ++n) {
      const std::string tag = "cpu=cpu" + std::to_string(n);
      bool present = std::find(c.cpus.begin(), c.cpus.end(), n) != c.cpus.end();
      if (!present) {
        EXPECT_TRUE(metricsWithTags(list, tag).empty()) << tag;
        continue;
      }
      EXPECT_EQ(sampleValue(list, "sys.host.cpu.usage", tag), (n + 1) * 5.0) << tag;
      EXPECT_EQ(sampleValue(list, "sys.host.cpu.idle", tag), 100 - (n + 1) * 5.0) << tag;
      EXPECT_EQ(gaugeValue(agent::collectors::ProCpuUsage(), {{"cpu", "cpu" + std::to_string(n)}}), (n + 1) * 5.0) << tag;
    }
  }
}
