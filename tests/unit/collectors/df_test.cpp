#include <gtest/gtest.h>

#include <map>

#include "agent/collectors/dfstat.h"
#include "agent/collectors/gauges.h"
#include "samples.h"
#include "support/config_scope.h"

using hosttest::gaugeValue;
using hosttest::metricsWithTags;
using hosttest::sampleValue;
namespace collectors = agent::collectors;
namespace host = agent::host;

TEST(DfMetrics, SamplesAndGaugesPerFileSystem) {
  // statfs answers per mount point; a missing one fails like a vanished mount.
  std::map<std::string, host::FsStat> fs = {
      {"/", {1000, 400, 300, 100, 25, 4096}},
      {"/data", {10, 5, 5, 0, 0, 1024}},  // no inodes
      {"/proc", {0, 0, 0, 0, 0, 4096}},   // no size
      {"/backup", {4, 1, 1, 4, 2, 1000}},
  };
  auto usage = [&](const std::string& d, const std::string& p, const std::string& ro, host::DeviceUsage& out) {
    auto it = fs.find(p);
    if (it == fs.end()) return common::Status::Error("statfs " + p + ": Input/output error");
    out = host::ComputeDeviceUsage(d, p, ro, it->second);
    return common::Status();
  };
  std::vector<host::MountEntry> mounts = {{"/dev/dfa1", "/", "0"},
                                         {"server:/export", "/mnt/nfs", "0"},
                                         {"/dev/dfb1", "/data", "1"},
                                         {"proc", "/proc", "0"},
                                         {"/dev/dfc1", "/backup", "1"}};
  auto list = collectors::DfSamples(mounts, usage);

  const std::string root = "device=/dev/dfa1,mount=/";
  EXPECT_EQ(metricsWithTags(list, root),
            (std::vector<std::string>{"sys.host.disk.df.used", "sys.host.disk.df.free",
                                      "sys.host.disk.df.used.percent", "sys.host.disk.df.free.percent",
                                      "sys.host.disk.fs.ro", "sys.host.disk.inodes.used",
                                      "sys.host.disk.inodes.free", "sys.host.disk.inodes.used.percent",
                                      "sys.host.disk.inodes.free.percent"}));
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.used", root), 2457600);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.free", root), 1228800);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.used.percent", root), 66.7);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.free.percent", root), 33.3);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.fs.ro", root), 0);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.inodes.used", root), 75);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.inodes.free", root), 25);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.inodes.used.percent", root), 75);
  prometheus::Labels rootLabels{{"device", "/dev/dfa1"}, {"mount", "/"}};
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProDfUsedPercent(), rootLabels).value_or(-1), 100.0 * 600 / 900);
  EXPECT_EQ(gaugeValue(collectors::ProDfFree(), rootLabels), 1228800);
  EXPECT_EQ(gaugeValue(collectors::ProInodesUsed(), rootLabels), 75);

  // Files = 0: the five block samples, no gauge at all.
  const std::string data = "device=/dev/dfb1,mount=/data";
  EXPECT_EQ(metricsWithTags(list, data).size(), 5u);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.fs.ro", data), 1);
  EXPECT_FALSE(collectors::ProDfUsed().Has({{"device", "/dev/dfb1"}, {"mount", "/data"}}));

  // Blocks = 0 and the failing mount yield nothing; the next file system is still reported.
  EXPECT_TRUE(metricsWithTags(list, "device=proc,mount=/proc").empty());
  EXPECT_TRUE(metricsWithTags(list, "device=server:/export,mount=/mnt/nfs").empty());
  EXPECT_EQ(sampleValue(list, "sys.host.disk.fs.ro", "device=/dev/dfc1,mount=/backup"), 1);
  EXPECT_EQ(list.size(), 9u + 5u + 9u);
}

TEST(DfMetrics, ReadsThisHost) {
  {
    testsupport::ConfigScope cfg([](agent::config::GlobalConfig& g) {
      g.Collector.FileSys = {};
      g.Collector.FileSys.MountPoint.WhiteList = {"^/$"};
    });
    auto list = collectors::DfMetrics();
    ASSERT_GE(list.size(), 5u);
    for (const auto& m : list) EXPECT_NE(m.tags().find(",mount=/"), std::string::npos) << m.tags();
  }
  // With no whitelist nothing is selected.
  testsupport::ConfigScope cfg([](agent::config::GlobalConfig& g) { g.Collector.FileSys = {}; });
  EXPECT_TRUE(collectors::DfMetrics().empty());
}
