/*
 * Checks how a memory reading and the three load averages turn into samples and gauges. Most tests
 * pass a reading to MemSamples or LoadAvgSamples and compare the returned list, and some then read
 * the gauge that the same call has set. Gauges are shared by the whole process, so a value stays
 * until the next reading replaces it.
 */
#include <gtest/gtest.h>

#include "agent/collectors/gauges.h"
#include "agent/collectors/memload.h"
#include "agent/host/meminfo.h"
#include "common/file.h"
#include "samples.h"

using hosttest::sampleValue;
namespace collectors = agent::collectors;

// Only this file takes memory readings in this program, and this test runs before the others here.
TEST(MemMetrics, GaugesJoinTheRegistryOnTheFirstPass) {
  collectors::RegisterGauges();
  // Registering alone exposes no memory gauge; the first reading does, here with 100 - 40 = 60
  // used.
  EXPECT_EQ(collectors::GaugeExposition().find("sys_host_memory_used"), std::string::npos);
  agent::host::Mem m;
  m.MemTotal = 100;
  m.MemAvailable = 40;
  collectors::MemSamples(m);
  auto text = collectors::GaugeExposition();
  EXPECT_NE(text.find("sys_host_memory_used 60"), std::string::npos) << text;
  EXPECT_NE(text.find("sys_host_memory_free_percent 40"), std::string::npos);
}

TEST(MemMetrics, Samples) {
  struct Case {
    const char* name;
    agent::host::Mem mem;  // Buffers Cached MemTotal MemFree MemAvailable SwapTotal SwapUsed SwapFree
    double used, free, swapUsed, swapFree, freePct, usedPct, swapFreePct, swapUsedPct;
  } cases[] = {
      // Kibibytes, not bytes.
      {"available", {0, 0, 8000000, 100, 2000000, 0, 0, 0}, 6000000, 2000000, 0, 0, 25, 75, 0, 0},
      {"no MemAvailable",
       {500000, 1500000, 8000000, 1000000, 0, 2000000, 500000, 1500000},
       5000000, 3000000, 500000, 1500000, 37.5, 62.5, 75, 25},
      {"thirds", {0, 0, 3, 0, 1, 3, 2, 1}, 2, 1, 2, 1, 33.3, 66.7, 33.3, 66.7},
      {"no total", {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  // The order is part of the check, since list[i], names[i] and want[i] must describe the same
  // sample; free comes before used in the percentages.
  const char* names[] = {"sys.host.memory.used", "sys.host.memory.free", "sys.host.memory.swap.used",
                         "sys.host.memory.swap.free", "sys.host.memory.free.percent",
                         "sys.host.memory.used.percent", "sys.host.memory.swap.free.percent",
                         "sys.host.memory.swap.used.percent"};
  for (const auto& c : cases) {
    auto list = collectors::MemSamples(c.mem);
    ASSERT_EQ(list.size(), 8u) << c.name;
    const double want[] = {c.used, c.free, c.swapUsed, c.swapFree, c.freePct, c.usedPct, c.swapFreePct, c.swapUsedPct};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(list[i].metric(), names[i]) << c.name;
      EXPECT_EQ(list[i].value(), want[i]) << c.name << " " << names[i];
      EXPECT_EQ(list[i].tags(), "") << c.name;
    }
    EXPECT_EQ(collectors::ProMemUsed().Add({}).Value(), c.used) << c.name;
    // This gauge holds the rounded figure: 1 of 3 must read 33.3 here, whereas the load average
    // gauges keep their full value.
    EXPECT_EQ(collectors::ProMemFreePercent().Add({}).Value(), c.freePct) << c.name;
  }
}

// A kernel older than 3.14 prints no MemAvailable line: free is MemFree + Buffers + Cached of the
// file as read.
TEST(MemMetrics, FileWithoutMemAvailable) {
  auto text = common::ReadFile(std::string(FIXTURES_DIR) + "/host/meminfo_old_kernel");
  ASSERT_TRUE(text);
  auto mem = agent::host::ParseMemInfo(*text);
  // A missing line leaves the field at 0, and that zero makes MemSamples fall back to the sum.
  EXPECT_EQ(mem.MemAvailable, 0u);
  auto list = collectors::MemSamples(mem);
  EXPECT_EQ(sampleValue(list, "sys.host.memory.free", ""), 3000000);
  EXPECT_EQ(sampleValue(list, "sys.host.memory.used", ""), 5000000);
  EXPECT_EQ(sampleValue(list, "sys.host.memory.used.percent", ""), 62.5);
  EXPECT_EQ(sampleValue(list, "sys.host.memory.swap.used", ""), 500000);
}

TEST(LoadAvgMetrics, SamplesRoundedGaugesNot) {
  auto list = collectors::LoadAvgSamples({0.25, 1.05, 12.345});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].metric(), "sys.host.loadavg1min");
  // 0.25 is exact in binary, so it is a true tie and goes to the even digit; 1.05 below is stored
  // slightly above its tie and goes up to 1.1.
  EXPECT_EQ(list[0].value(), 0.2);
  EXPECT_EQ(list[1].metric(), "sys.host.loadavg5min");
  EXPECT_EQ(list[1].value(), 1.1);
  EXPECT_EQ(list[2].metric(), "sys.host.loadavg15min");
  EXPECT_EQ(list[2].value(), 12.3);
  EXPECT_EQ(collectors::ProLoadAvg15Min().Add({}).Value(), 12.345);
}
