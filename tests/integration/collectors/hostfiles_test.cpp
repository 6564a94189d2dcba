// The process-wide samplers and collectors on this machine's real kernel files.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/collectors/collectors.h"

namespace collectors = agent::collectors;

// Collectors read what the samplers stored in process-wide state, so the order here matters: CPU
// samples are empty at first, and one reading is not enough, as CpuPrepared turns true only after
// the second. The first check needs a process in which no CPU reading was taken before, so this
// test has to run ahead of the concurrent one.
TEST(HostFiles, SamplersAndCollectors) {
  agent::cgroup::SetCGroupSwitch();
  agent::config::UpdateConfig([](agent::config::GlobalConfig& g) {
    g.Collector.IfacePrefix = {};
    g.Collector.DiskStats.DeviceName.WhiteList = {"."};
  });

  EXPECT_TRUE(collectors::CpuMetrics().empty());
  ASSERT_TRUE(collectors::UpdateCpuStat().ok());
  EXPECT_FALSE(collectors::CpuPrepared());
  ASSERT_TRUE(collectors::UpdateCpuStat().ok());
  EXPECT_TRUE(collectors::CpuPrepared());
  auto cpu = collectors::CpuMetrics();
  ASSERT_GE(cpu.size(), 4u);
  // The count depends on the machine, so only its form is checked: a multiple of ten plus four,
  // such as 14 or 84.
  EXPECT_EQ(cpu.size() % 10, 4u);
  EXPECT_EQ(cpu.back().metric(), "sys.host.cpu.softirq.higher90");

  auto procJson = nlohmann::json::parse(collectors::ProcStatsJson());
  ASSERT_TRUE(procJson.is_array());
  ASSERT_EQ(procJson.size(), 2u);
  EXPECT_TRUE(procJson[0]["Cpus"].contains("cpu"));
  EXPECT_TRUE(procJson[0]["Cpus"]["cpu"]["Total"].is_number_unsigned());
  EXPECT_TRUE(procJson[1]["Ctxt"].is_number());

  ASSERT_TRUE(collectors::UpdateDiskStats().ok());
  auto diskJson = nlohmann::json::parse(collectors::DiskStatsJson());
  ASSERT_TRUE(diskJson.is_object());
  for (auto& [dev, pair] : diskJson.items()) {
    ASSERT_EQ(pair.size(), 2u) << dev;
    EXPECT_EQ(pair[0]["Device"], dev);
    EXPECT_TRUE(pair[0]["TS"].is_string());
    EXPECT_TRUE(pair[1].is_null());  // one reading so far
  }

  ASSERT_TRUE(collectors::UpdateIfStats().ok());
  EXPECT_EQ(collectors::MemMetrics().size(), 8u);
  EXPECT_EQ(collectors::LoadAvgMetrics().size(), 3u);
}

TEST(HostFiles, SamplersAndReadersConcurrently) {
  agent::cgroup::SetCGroupSwitch();
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread sampler([&] {
    while (!stop) {
      collectors::UpdateCpuStat();
      collectors::UpdateDiskStats();
      collectors::UpdateIfStats();
      ++passes;
    }
  });
  // The loop goes on while either count is short, so it ends after at least 300 reader rounds and
  // 50 sampler passes. A fast reader therefore cannot finish before the sampler has really run
  // beside it.
  for (int i = 0; i < 300 || passes < 50; ++i) {
    collectors::CpuMetrics();
    collectors::IOStatsMetrics();
    collectors::NetMetrics();
    collectors::GetProcStats();
    collectors::GetDiskStats();
  }
  stop = true;
  sampler.join();
  // At least 50 passes have run by now, far more than the two readings this needs.
  EXPECT_TRUE(collectors::CpuPrepared());
}
