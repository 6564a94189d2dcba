// The process-wide samplers and collectors on this machine's real kernel files.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/funcs/collectors.h"

namespace funcs = agent::funcs;

TEST(HostFiles, SamplersAndCollectors) {
  agent::cgroup::SetCGroupSwitch();
  agent::config::UpdateConfig([](agent::config::GlobalConfig& g) {
    g.Collector.IfacePrefix = {};
    g.Collector.DiskStats.DeviceName.WhiteList = {"."};
  });

  // The samplers are shared by the whole process, so this holds only while nothing has sampled
  // yet: the test has to run before others that do.
  EXPECT_TRUE(funcs::CpuMetrics().empty());
  ASSERT_TRUE(funcs::UpdateCpuStat().ok());
  // One reading is not enough: the metrics are prepared from the second on.
  EXPECT_FALSE(funcs::CpuPrepared());
  ASSERT_TRUE(funcs::UpdateCpuStat().ok());
  EXPECT_TRUE(funcs::CpuPrepared());
  auto cpu = funcs::CpuMetrics();
  ASSERT_GE(cpu.size(), 4u);
  // The number of tens varies with the machine: 14 or 84 metrics pass, 80 does not.
  EXPECT_EQ(cpu.size() % 10, 4u);
  EXPECT_EQ(cpu.back().metric(), "sys.host.cpu.softirq.higher90");

  auto procJson = nlohmann::json::parse(funcs::ProcStatsJson());
  ASSERT_TRUE(procJson.is_array());
  ASSERT_EQ(procJson.size(), 2u);
  EXPECT_TRUE(procJson[0]["Cpus"].contains("cpu"));
  EXPECT_TRUE(procJson[0]["Cpus"]["cpu"]["Total"].is_number_unsigned());
  EXPECT_TRUE(procJson[1]["Ctxt"].is_number());

  ASSERT_TRUE(funcs::UpdateDiskStats().ok());
  auto diskJson = nlohmann::json::parse(funcs::DiskStatsJson());
  ASSERT_TRUE(diskJson.is_object());
  for (auto& [dev, pair] : diskJson.items()) {
    ASSERT_EQ(pair.size(), 2u) << dev;
    EXPECT_EQ(pair[0]["Device"], dev);
    EXPECT_TRUE(pair[0]["TS"].is_string());
    EXPECT_TRUE(pair[1].is_null());  // one reading so far
  }

  ASSERT_TRUE(funcs::UpdateIfStats().ok());
  EXPECT_EQ(funcs::MemMetrics().size(), 8u);
  EXPECT_EQ(funcs::LoadAvgMetrics().size(), 3u);
}

// The values read are not checked; what this can show is a crash, a hang or, under a race
// detector, unsynchronised access.
TEST(HostFiles, SamplersAndReadersConcurrently) {
  agent::cgroup::SetCGroupSwitch();
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread sampler([&] {
    while (!stop) {
      funcs::UpdateCpuStat();
      funcs::UpdateDiskStats();
      funcs::UpdateIfStats();
      ++passes;
    }
  });
  // Runs at least 300 rounds and goes on until the sampler has made 50 passes, so a slow sampler
  // still overlaps with the readers.
  for (int i = 0; i < 300 || passes < 50; ++i) {
    funcs::CpuMetrics();
    funcs::IOStatsMetrics();
    funcs::NetMetrics();
    funcs::GetProcStats();
    funcs::GetDiskStats();
  }
  stop = true;
  sampler.join();
  // 50 passes mean at least 50 CPU updates, well above the two readings needed.
  EXPECT_TRUE(funcs::CpuPrepared());
}
