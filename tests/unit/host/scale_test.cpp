// Readers against the sizes large hosts reach: 20,000 sockets, 300 mounts, 200 interfaces, 5,000
// processes. The inputs are generated, laid out the way the kernel and the tools print them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agent/host/mounts.h"
#include "agent/host/netdev.h"
#include "agent/host/proc.h"
#include "agent/host/shell.h"
#include "common/clock.h"
#include "support/scratch_dir.h"

namespace host = agent::host;
namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string hex(unsigned v, int width) {
  static const char* digits = "0123456789abcdef";
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 15];
  return out;
}

}  // namespace

// `ss -tan` of a busy proxy: 12,000 established, 7,000 in TIME-WAIT, 999 in CLOSE-WAIT and one
// listener, 3,000 of the established ones on local port 8080 (and none on 80, a suffix of it).
TEST(HostScale, TwentyThousandSockets) {
  std::string out = "State      Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n";
  out += "LISTEN     0      4096   0.0.0.0:8080        0.0.0.0:*\n";
  auto row = [&](const char* state, int i, int localPort) {
    out += std::string(state) + "      0      0      10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
           ":" + std::to_string(localPort) + "   10.2.0." + std::to_string(i % 200) + ":" +
           std::to_string(30000 + i % 30000) + "\n";
  };
  for (int i = 0; i < 12000; ++i) row("ESTAB", i, i < 3000 ? 8080 : 40000 + i % 20000);
  for (int i = 0; i < 7000; ++i) row("TIME-WAIT", i, 50000 + i % 10000);
  for (int i = 0; i < 999; ++i) row("CLOSE-WAIT", i, 8081);
  auto s = host::ParseSocketStates(out);
  EXPECT_EQ(s["ESTAB"], 12000);
  EXPECT_EQ(s["TIME-WAIT"], 7000);
  EXPECT_EQ(s["CLOSE-WAIT"], 999);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(host::CountPortLines(out, 8080), 3001);
  EXPECT_EQ(host::CountPortLines(out, 80), 0);
  EXPECT_EQ(host::CountPortLines(out, 8081), 999);
}

// A container host: the root and a data disk, 100 overlay roots and 100 shm mounts of containers,
// the data disk bound into 60 containers, and the usual pseudo file systems (300 lines). With the
// default selection only the two disks are listed, each once under its shortest mount point.
TEST(HostScale, ThreeHundredMounts) {
  std::string text = "/dev/sda1 / ext4 rw,relatime 0 0\n";
  for (const char* pseudo : {"proc /proc proc", "sysfs /sys sysfs", "devtmpfs /dev devtmpfs", "tmpfs /run tmpfs",
                             "cgroup2 /sys/fs/cgroup cgroup2", "mqueue /dev/mqueue mqueue"})
    text += std::string(pseudo) + " rw,nosuid 0 0\n";
  for (int i = 0; i < 60; ++i) text += "/dev/sdb1 /var/lib/containers/c" + std::to_string(i) + "/data xfs ro,relatime 0 0\n";
  text += "/dev/sdb1 /data xfs rw,relatime 0 0\n";
  for (int i = 0; i < 100; ++i) {
    std::string id = hex(0x1000u + static_cast<unsigned>(i), 12);
    text += "overlay /var/lib/docker/overlay2/" + id + "/merged overlay rw,relatime,lowerdir=/l" + id + " 0 0\n";
    text += "shm /var/lib/docker/containers/" + id + "/mounts/shm tmpfs rw,size=65536k 0 0\n";
  }
  for (int i = 0; i < 32; ++i) text += "nsfs /run/netns/ns" + std::to_string(i) + " nsfs rw 0 0\n";
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 300);

  host::MountSelection defaults;
  defaults.Type.Black = {"tmpfs", "overlay", "squashfs"};
  defaults.Device.White = {"^/dev/"};
  defaults.Point.Black = {"^/proc", "^/sys", "^/run", "^/dev"};
  EXPECT_EQ(host::ParseMounts(text, defaults),
            (std::vector<host::MountEntry>{{"/dev/sda1", "/", "0"}, {"/dev/sdb1", "/data", "1"}}));

  // Every mount: the disks once each, every other device once per mount.
  host::MountSelection all;
  all.Device.White = {"."};
  EXPECT_EQ(host::ParseMounts(text, all).size(), 300u - 60);
}

// 200 interfaces: four NICs, loopback, 150 container veths and 45 bridges with names of the
// kernel's longest (15 characters, "br-" and twelve hex digits), some never used. The default
// prefixes pick the NICs and loopback, each with its own counters.
TEST(HostScale, TwoHundredInterfaces) {
  testsupport::ScratchDir speeds;
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
  auto line = [&](const std::string& name, int64_t n) {
    // Bytes and packets grow with n; n 0 is an interface that never carried a packet.
    text += name + ": " + std::to_string(n * 1000) + " " + std::to_string(n) + " 0 0 0 0 0 0 " +
            std::to_string(n * 2000) + " " + std::to_string(n * 2) + " 0 0 0 0 0 0\n";
  };
  std::vector<std::string> used;
  line("lo", 7);
  used.push_back("lo");
  for (int i = 0; i < 4; ++i) {
    std::string name = "eth" + std::to_string(i);
    line(name, 100 + i);
    used.push_back(name);
    writeFile(speeds.sub(name + "/speed"), "10000\n");
  }
  for (int i = 0; i < 150; ++i) {
    std::string name = "veth" + hex(0xa00000u + static_cast<unsigned>(i), 7);
    const bool idle = i % 3 == 0;
    line(name, idle ? 0 : i);
    if (!idle) used.push_back(name);
  }
  for (int i = 0; i < 45; ++i) {
    std::string name = "br-" + hex(0xbeef00u + static_cast<unsigned>(i), 12);
    ASSERT_EQ(name.size(), 15u);
    line(name, 500 + i);
    used.push_back(name);
  }
  const std::string path = speeds.sub("net_dev");
  writeFile(path, text);

  std::vector<host::NetIf> out;
  ASSERT_TRUE(host::NetIfs({"eth", "en", "bond", "lo"}, out, path.c_str(), speeds.path()).ok());
  std::vector<std::string> names;
  for (auto& n : out) names.push_back(n.Iface);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "eth1", "eth2", "eth3"}));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4].InBytes, 103000);
  EXPECT_EQ(out[4].OutPackages, 206);
  EXPECT_NEAR(out[4].InPercent, 103000 * 100.0 / 1250000000, 1e-12);

  ASSERT_TRUE(host::NetIfs({}, out, path.c_str(), speeds.path()).ok());
  names.clear();
  for (auto& n : out) names.push_back(n.Iface);
  EXPECT_EQ(names, used);  // the 50 veths that never carried a packet are left out
}

// 5,000 processes with pids up to the 4,194,304 of a large host's pid_max, 100 of them with ten
// threads: tasks are counted across all of them, and a command line is found among them.
TEST(HostScale, FiveThousandProcesses) {
  testsupport::ScratchDir root;
  writeFile(root.sub("sys/kernel/pid_max"), "4194304\n");
  const pid_t self = ::getpid();
  int made = 0, tasks = 0;
  std::vector<pid_t> workers;
  for (pid_t pid = 1; made < 5000; pid += 797) {
    if (pid == self) continue;
    const std::string dir = root.sub(std::to_string(pid));
    bool threaded = made % 50 == 0;
    for (int t = 0; t < (threaded ? 10 : 1); ++t) {
      fs::create_directories(dir + "/task/" + std::to_string(t == 0 ? pid : 4194304 - (made * 10 + t)));
      ++tasks;
    }
    bool worker = made % 1250 == 7;
    std::string cmd = worker ? std::string("/usr/bin/queue-worker") + '\0' + "--id" + '\0' + std::to_string(made)
                             : "/usr/sbin/daemon-" + std::to_string(made);
    writeFile(dir + "/cmdline", cmd + '\0');
    if (worker) workers.push_back(pid);
    ++made;
  }
  ASSERT_EQ(tasks, 5000 + 100 * 9);
  host::ProcFs proc(root.path());
  host::ProcessThreadCount c;
  ASSERT_TRUE(host::ProcessPercentThread(c, proc).ok());
  EXPECT_EQ(c.Count, 5900);
  EXPECT_DOUBLE_EQ(c.UsedPercent, 5900 * 100.0 / 4194304);
  EXPECT_EQ(host::FindProcessesByCmdline("queue-worker --id", proc), workers);
  ASSERT_EQ(workers.size(), 4u);
}
