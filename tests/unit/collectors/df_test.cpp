/*
 * Checks how mounted file systems are chosen and turned into disk samples and gauges. The
 * configured white and black lists become a mount selection, the selection filters a mounts file,
 * and each remaining mount is measured and reported. The first test enters at the last step with a
 * fixed mount list and an injected measuring function, the second runs the whole path on the real
 * host, and the third checks the filtering against a fixture. The selection tests work through the
 * global configuration, so each installs its settings with a ConfigScope that must stay alive
 * while the code under test reads them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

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
  // A mount absent from the map returns an error before out is written, so the caller has only the
  // status to go by.
  auto usage = [&](const std::string& d, const std::string& p, const std::string& ro, host::DeviceUsage& out) {
    auto it = fs.find(p);
    if (it == fs.end()) return common::Status::Error("statfs " + p + ": Input/output error");
    out = host::ComputeDeviceUsage(d, p, ro, it->second);
    return common::Status();
  };
  // The failing mount and the one without blocks sit between good ones, so stopping at either
  // would lose /backup. The last field is the read-only flag as text and becomes the fs.ro value.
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
  // Used is total minus free blocks, (1000 - 400) * 4096. Free uses the 300 blocks in the third
  // number and not the 400 in the second, giving 300 * 4096 = 1228800.
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.used", root), 2457600);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.free", root), 1228800);
  // The base is used plus available, 600 + 300, and not all 1000 blocks. The 100 blocks that are
  // free but not available count on neither side.
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.used.percent", root), 66.7);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.df.free.percent", root), 33.3);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.fs.ro", root), 0);
  // 100 inodes in total less 25 free.
  EXPECT_EQ(sampleValue(list, "sys.host.disk.inodes.used", root), 75);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.inodes.free", root), 25);
  EXPECT_EQ(sampleValue(list, "sys.host.disk.inodes.used.percent", root), 75);
  prometheus::Labels rootLabels{{"device", "/dev/dfa1"}, {"mount", "/"}};
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProDfUsedPercent(), rootLabels).value_or(-1), 100.0 * 600 / 900);
  EXPECT_EQ(gaugeValue(collectors::ProDfFree(), rootLabels), 1228800);
  EXPECT_EQ(gaugeValue(collectors::ProInodesUsed(), rootLabels), 75);

  // Files = 0: the five block samples, no gauge at all.
  const std::string data = "device=/dev/dfb1,mount=/data";
  // The five are used, free, their two percentages and fs.ro; the four inode samples are dropped
  // because a percentage of zero inodes has no meaning.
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
    // The enclosing braces destroy this scope object before the second one below is built, so the
    // two configurations do not overlap.
    testsupport::ConfigScope cfg([](agent::config::GlobalConfig& g) {
      g.Collector.FileSys = {};
      g.Collector.FileSys.MountPoint.WhiteList = {"^/$"};
    });
    auto list = collectors::DfMetrics();
    // Only five samples can be demanded, because a root file system that reports no inodes gives
    // no inode samples.
    ASSERT_GE(list.size(), 5u);
    for (const auto& m : list) EXPECT_NE(m.tags().find(",mount=/"), std::string::npos) << m.tags();
  }
  // With no whitelist nothing is selected.
  testsupport::ConfigScope cfg([](agent::config::GlobalConfig& g) { g.Collector.FileSys = {}; });
  EXPECT_TRUE(collectors::DfMetrics().empty());
}

namespace agent::host {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// MountEntry. It makes a failed comparison of entry lists readable.
void PrintTo(const MountEntry& e, std::ostream* os) { *os << "{" << e.Device << " " << e.Point << " " << e.ReadOnly << "}"; }
}  // namespace agent::host

// The file-system lists of the configuration select the mounts read from the file, each list on the
// field it names.
TEST(ListMountPoint, ReadsTheFileWithTheConfiguredSelection) {
  using Entries = std::vector<host::MountEntry>;
  const std::string mounts = std::string(FIXTURES_DIR) + "/host/mounts_mixed";
  // Each case starts from an empty file-system configuration and set fills in just the lists it is
  // about. The wanted entries are compared in order.
  struct Case {
    const char* name;
    std::function<void(agent::config::FileSysConfig&)> set;
    Entries want;
  } cases[] = {
      {"point whitelist", [](auto& f) { f.MountPoint.WhiteList = {"^/backup$"}; }, {{"/dev/sdc1", "/backup", "1"}}},
      {"type whitelist, point blacklist",
       [](auto& f) {
         // One pattern can name several types through alternation. The blacklist then removes a
         // mount even though the whitelist admits it.
         f.FileSystem.WhiteList = {"xfs|ext4"};
         f.MountPoint.Blacklist = {"^/backup"};
       },
       {{"/dev/sda1", "/", "0"}, {"/dev/sdb1", "/data", "1"}}},
      {"device whitelist, type blacklist",
       [](auto& f) {
         f.MountDevice.WhiteList = {"^/dev"};
         // Removes /dev/sdb1 on /data, which the device whitelist alone would let through.
         f.FileSystem.Blacklist = {"xfs"};
       },
       {{"/dev/sda1", "/", "0"}, {"/dev/sdc1", "/backup", "1"}}},
      {"point whitelist, device blacklist",
       [](auto& f) {
         // The first pattern has no end anchor, so it also takes /run/user/1000. The second
         // matches only the root, which the device blacklist then drops because it sits on
         // /dev/sda1.
         f.MountPoint.WhiteList = {"^/run", "^/$"};
         f.MountDevice.Blacklist = {"sda"};
       },
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/run/user/1000", "0"}}},
  };
  for (const auto& c : cases) {
    testsupport::ConfigScope cfg([&](agent::config::GlobalConfig& g) {
      g.Collector.FileSys = {};
      c.set(g.Collector.FileSys);
    });
    // Built from the global configuration, so this has to happen while cfg is in force.
    const auto sel = collectors::MountSelectionOf(agent::config::Config()->Collector.FileSys);
    std::vector<host::MountEntry> got;
    ASSERT_TRUE(host::ListMountPoint(got, sel, mounts.c_str()).ok()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    // An unreadable mounts file must be reported as an error, so that it cannot be mistaken for a
    // host where nothing was selected.
    EXPECT_FALSE(host::ListMountPoint(got, sel, "/nonexistent/mounts").ok()) << c.name;
  }
}
