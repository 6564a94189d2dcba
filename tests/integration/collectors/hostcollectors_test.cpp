// The collectors against this machine: real processes, real commands, real loopback HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/config/config.h"
#include "agent/collectors/agentself.h"
#include "agent/collectors/hoststats.h"
#include "agent/collectors/process.h"
#include "agent/host/cmdrun.h"
#include "agent/host/shell.h"
#include "common/file.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// Runs the host collectors against live processes, sockets and files and checks the samples they
// return. The helper types each own what they create, be it a directory, a server thread or child
// processes, and undo it on destruction, so a test left early by a failed ASSERT still cleans up.
// Tests put their URL, directory, port list or process list into process-wide state first and then
// call the collector. Samples are mostly checked by position, so the order in which a collector
// returns them is part of what is tested.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hostcollectors-XXXXXX";
    // mkdtemp fills in the X characters in place and returns the same buffer, so tmpl must be a
    // writable array, and the name is copied into path_ before that array goes away.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A loopback port nobody listens on (bound, then released).
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, which makes bind pick a free one; getsockname then
  // reads the choice back in network byte order.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// An HTTP server on loopback without routes: every request gets 404.
class NotFoundServer {
 public:
  NotFoundServer() {
    // Binding here and not in the thread makes port_ known before the server runs. The wait below
    // keeps the constructor from returning until the server is up, so a test can connect at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~NotFoundServer() {
    // stop must come before join: it makes listen_after_bind return, and without it join would
    // wait for ever. Destroying a thread that is still joinable would end the program.
    srv_.stop();
    th_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

// Processes that look like the update process: a link named .../agent-update/bin/agent-update to
// sleep, so their command line carries the mark. Ended (by pid, with their group) on destruction.
class FakeUpdaters {
 public:
  void start(int n) {
    std::string bin = dir_ / "agent-update/bin";
    std::filesystem::create_directories(bin);
    std::string link = bin + "/agent-update";
    // Creating a link that already exists would throw, so a second start on the same object reuses
    // the first link.
    if (!std::filesystem::exists(link)) std::filesystem::create_symlink("/bin/sleep", link);
    for (int i = 0; i < n; ++i) children_.push_back(host::StartCommand({link, "60"}));
    // Wait until exec has replaced the spawned image so /proc shows the new command line.
    for (auto& c : children_)
      for (int i = 0; i < 200; ++i) {
        // Each child gets up to 200 tries 5 ms apart, about one second. After that the loop moves
        // on without an error, and a missing process shows up in the test's own checks.
        auto cmd = common::ReadFile("/proc/" + std::to_string(c.Pid()) + "/cmdline");
        if (cmd && cmd->find(collectors::kAgentUpdateMark) != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
      }
  }
  pid_t pid(size_t i) const { return children_.at(i).Pid(); }

 private:
  // Members are destroyed in reverse order, so the children end before the directory holding their
  // link is removed. Keep dir_ declared first.
  TempDir dir_;
  std::vector<host::Child> children_;
};

}  // namespace

TEST(AgentSelf, UpdateProcessLookUp) {
  // Only a single match yields a pid and the two extra samples at positions 3 and 4. With none or
  // several running, the lookup gives an error text and just the three samples about the agent
  // itself remain.
  struct Case {
    int running;
    std::string err;
    size_t samples;
  } cases[] = {{0, "process not exist", 3}, {1, "", 5}, {2, "multiple process", 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.running);
    FakeUpdaters upd;
    upd.start(c.running);
    auto [pid, err] = collectors::getPid();
    EXPECT_EQ(err.message(), c.err);
    if (c.running == 1) EXPECT_EQ(pid, std::to_string(upd.pid(0)));
    auto m = collectors::AgentMetrics();
    ASSERT_EQ(m.size(), c.samples);
    EXPECT_EQ(m[0].metric(), "sys.host.agent.alive");
    EXPECT_EQ(m[0].value(), 1);
    EXPECT_EQ(m[2].metric(), "sys.host.agent.memory.used");
    EXPECT_GT(m[2].value(), 0);  // this test program's own resident memory in MiB
    if (c.samples == 5) {
      EXPECT_EQ(m[3].metric(), "sys.host.agentupdate.cpu.usage");
      EXPECT_EQ(m[4].metric(), "sys.host.agentupdate.memory.used");
    }
  }
}

TEST(AgentSelf, SamplerFillsTheCpuTableForBothProcesses) {
  FakeUpdaters upd;
  upd.start(1);
  // The table is shared by the whole process and may hold values from an earlier test; the zero
  // expected next relies on it being empty.
  collectors::GProcessCPUMap().Clear();
  EXPECT_EQ(collectors::AgentMetrics()[1].value(), 0);  // not sampled yet
  collectors::UpdateProcessStat();                      // two one-second measurements
  auto self = collectors::getProcessStat(getpid());
  EXPECT_TRUE(self.second.ok());
  EXPECT_GE(self.first, 0);
  auto upd0 = collectors::getProcessStat(upd.pid(0));
  EXPECT_TRUE(upd0.second.ok());
  EXPECT_EQ(upd0.first, 0);  // sleep uses no CPU
}

TEST(AgentSelf, CpuPercentOfABusyAndAnIdleProcess) {
  auto busy = host::StartCommand({"sh", "-c", "while :; do :; done"});
  auto idle = host::StartCommand({"sleep", "60"});
  EXPECT_GT(collectors::GetPIDCPUPercent(busy.Pid()), 0);
  EXPECT_EQ(collectors::GetPIDCPUPercent(idle.Pid()), 0);
  // No process has a /proc entry for pid 0, so this covers a pid that cannot be measured: the
  // result is 0.
  EXPECT_EQ(collectors::GetPIDCPUPercent(0), 0);
}

TEST(AgentSelf, CheckAddrAcceptsAnyAnswer) {
  NotFoundServer srv;
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {base + "/plugins/", true},  // 404 is an answer
      {base, true},
      {base + "/x?y=1", true},
      {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", false},
      {"127.0.0.1:" + std::to_string(srv.port()), false},  // no scheme
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(collectors::CheckAddr(c.url), c.want) << c.url;

  config::UpdateConfig([&](config::GlobalConfig& g) { g.Plugin.Wget = base + "/"; });
  auto m = collectors::AgentAddrResolution();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].metric(), "sys.host.agent.addr.resolution");
  // The sample reads as a failure flag: 0 when the configured address answers, 1 when nothing
  // listens there.
  EXPECT_EQ(m[0].value(), 0);
  config::UpdateConfig([&](config::GlobalConfig& g) { g.Plugin.Wget = "http://127.0.0.1:" + std::to_string(closedPort()); });
  EXPECT_EQ(collectors::AgentAddrResolution()[0].value(), 1);
}

TEST(AgentSelf, SpoolVolume) {
  TempDir tmp;
  std::string spool = tmp / "spool";
  std::filesystem::create_directories(spool + "/gray");
  std::ofstream(spool + "/1.data") << std::string(3 * 1024 * 1024, 'x');
  // With 3 MiB above and 2.5 MiB here the spool holds 5.5 MiB, yet 5 is expected: subdirectories
  // count, and the fraction is dropped.
  std::ofstream(spool + "/gray/2.data") << std::string(2 * 1024 * 1024 + 512 * 1024, 'y');
  struct Case {
    std::string dir;
    double want;
  } cases[] = {{spool, 5}, {tmp / "missing", 0}, {"", 0}};
  // A missing or unset directory is no error: one sample still comes back, with value 0.
  for (auto& c : cases) {
    config::UpdateConfig([&](config::GlobalConfig& g) { g.Resender.Datadir = c.dir; });
    auto m = collectors::FilledDataMetrics();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].metric(), "sys.host.filled.data.volume");
    EXPECT_EQ(m[0].value(), c.want) << c.dir;
  }
}

TEST(HostCollectors, WatchedPortsAndProcessesOnThisMachine) {
  NotFoundServer srv;
  int closed = closedPort();
  // Samples follow the order of this list, so the listening port comes first with 1 and the
  // released one second with 0.
  collectors::SetPorts({static_cast<uint32_t>(srv.port()), static_cast<uint32_t>(closed)});
  auto ports = collectors::PortMetrics();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].tags(), "port=" + std::to_string(srv.port()));
  EXPECT_EQ(ports[0].value(), 1);
  EXPECT_EQ(ports[1].value(), 0);
  collectors::SetPorts({});

  FakeUpdaters upd;
  upd.start(1);
  // This comes after start, which waits for the child's command line to appear in /proc, so that
  // the child can be found by its mark.
  collectors::MakeProcessDataMap();
  collectors::SetProcessTask({"agent-update/bin/agent-update"});
  auto m = collectors::ProcessMetricsSafe();
  // The task list is process-wide. Clearing it before the checks means a failed ASSERT cannot
  // leave it set for later tests.
  collectors::SetProcessTask({});
  // alive, then open files, run time, memory, rss, alive (CPU not sampled for it).
  ASSERT_EQ(m.size(), 6u);
  std::string tag = "process=agent-update/bin/agent-update,pid=" + std::to_string(upd.pid(0));
  EXPECT_EQ(m[1].metric(), "sys.host.process.open.file");
  EXPECT_EQ(m[1].tags(), tag);
  EXPECT_EQ(m[2].metric(), "sys.host.process.etime");
  EXPECT_GE(m[2].value(), 0);
  // The child sleeps for 60 seconds, so while it is alive its run time in seconds stays well below
  // this bound.
  EXPECT_LT(m[2].value(), 120);
  EXPECT_EQ(m[4].metric(), "sys.host.process.rss");
  EXPECT_GT(m[4].value(), 0);
}

// A command killed at its limit tells nothing: its partial output would give zeros (no sockets, a
// dead port) that look like real readings, so the pass sends no sample of it.
TEST(HostCollectors, CommandsKilledAtTheirLimitSendNothing) {
  TempDir bin;
  {
    std::ofstream f(bin / "ss");
    f << "#!/bin/sh\n"
         "echo 'State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process'\n"
         "echo 'LISTEN 0      128    0.0.0.0:22          0.0.0.0:*'\n"
         "echo 'ESTAB  0      0      10.0.0.1:22         10.0.0.2:51544'\n"
         "exec sleep 30\n";
  }
  std::filesystem::permissions(bin / "ss", std::filesystem::perms::owner_all);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin / "" + ":" + saved).c_str(), 1);
  auto ss = collectors::SocketStatSummaryMetrics();
  collectors::SetPorts({22, 8022});
  auto ports = collectors::PortMetrics();
  collectors::SetPorts({});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(ss.empty()) << ss.size() << " samples from a killed ss -tan";
  EXPECT_TRUE(ports.empty()) << ports.size() << " samples from a killed ss -tlnua";
}

TEST(HostCollectors, SocketsTopAndTasksOnThisMachine) {
  NotFoundServer srv;
  // Two ends of one established loopback connection, held while ss looks.
  httplib::Client cli("127.0.0.1", srv.port());
  // Without keep-alive the connection would close after the response, and ss might no longer find
  // it established.
  cli.set_keep_alive(true);
  ASSERT_TRUE(cli.Get("/"));
  auto ss = collectors::SocketStatSummaryMetrics();
  ASSERT_EQ(ss.size(), 3u);
  EXPECT_EQ(ss[0].metric(), "sys.host.tcp.establish.count");
  EXPECT_GE(ss[0].value(), 2);
  EXPECT_EQ(ss[1].metric(), "sys.host.tcp.timewait.count");
  EXPECT_EQ(ss[2].metric(), "sys.host.tcp.closewait.count");

  auto busy = host::StartCommand({"sh", "-c", "while :; do :; done"});
  std::vector<host::TopUsage> rows;
  ASSERT_TRUE(host::Top(rows).ok());
  ASSERT_FALSE(rows.empty());
  EXPECT_LE(rows.size(), 5u);
  // These rows come from the parsed output of the command, which must not list top itself.
  for (auto& r : rows) {
    EXPECT_GT(r.Pid, 0u);
    EXPECT_NE(r.Process, "top");
    EXPECT_FALSE(r.User.empty());
  }
  // The busy loop keeps at least one process on the list: one entry of three samples each.
  auto top = collectors::Top();
  ASSERT_GE(top.size(), 3u);
  EXPECT_EQ(top.size() % 3, 0u);
  EXPECT_EQ(top[0].metric(), "sys.host.topprocess.cpu.usage");

  auto pct = collectors::ProcessPercent();
  ASSERT_EQ(pct.size(), 2u);
  // pct[1] is the number of tasks and pct[0] its percentage of pid_max. For example, 400 tasks
  // with a limit of 32768 give 1.22, reported as 1.2, which is within the 0.1 allowed below.
  auto pidMax = std::stod(common::ToTrimString("/proc/sys/kernel/pid_max").value());
  EXPECT_GT(pct[1].value(), 1);
  EXPECT_GT(pct[0].value(), 0);
  EXPECT_LE(pct[0].value(), 100);
  // The share follows from the count (both rounded to one decimal).
  EXPECT_NEAR(pct[0].value(), pct[1].value() * 100 / pidMax, 0.1);

  auto files = collectors::OpenFileNum();
  ASSERT_EQ(files.size(), 3u);
  // The first and last samples must be positive; the middle one is only counted, its value is not
  // checked.
  EXPECT_GT(files[0].value(), 0);
  EXPECT_GT(files[2].value(), 0);
}
