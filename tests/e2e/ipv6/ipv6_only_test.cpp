// The agent on a host whose only addresses beyond loopback are IPv6: a network namespace of the
// test's own with lo and one interface holding fd00:33::1. ZooKeeper, the sink and the agent run
// inside; the agent finds ZooKeeper by 127.0.0.1 and by [::1], delivers over gRPC to a sink on
// 127.0.0.1 (found in ZooKeeper) or on [::1] (named by transfer.addr), and stamps its samples and
// heartbeats with an IPv4 address, saying once that the host has none of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/config/local_ip.h"
#include "support/netns.h"
#include "support/processes.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;

namespace {

constexpr const char* kAlive = "/telvar3.HeartBeater/HeartbeatAlive";
constexpr const char* kUpdate = "/telvar3.Transfer/Update";
constexpr const char* kNoIPv4 = "no IPv4 address on this host beyond loopback";

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(Ipv6OnlyHost, ZooKeeperByBothLoopbacksAndAnIPv4Address) {
  testsupport::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  testsupport::Namespace ns(dir, "v6only", {"fd00:33::1/64"});
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace of the test's own: " << ns.Error();
  testsupport::Inside inside(ns.Path());
  ASSERT_TRUE(inside.Entered()) << "setns into " << ns.Path();

  // The shape: IPv6 beyond loopback, no IPv4 but 127.0.0.1.
  bool v6 = false;
  for (const auto& a : agent::config::HostAddresses()) {
    if (a.find(':') == std::string::npos) {
      ASSERT_EQ(a, "127.0.0.1") << "an IPv4 address beyond loopback in " << ns.Name();
    } else if (a == "fd00:33::1") {
      v6 = true;
    }
  }
  ASSERT_TRUE(v6) << "fd00:33::1 is missing in " << ns.Name();
  // A ListenAddress of the host's SSH daemon would name the agent's address without any dial.
  const bool sshAddr = agent::config::getSSHAddr().second;

  struct Case {
    const char* name;
    const char* zkAddress;   // where ZooKeeper listens
    const char* sinkListen;  // where the sink listens
    bool transferAddr;       // transfer.addr names the sink; else the sink registers itself (as 127.0.0.1)
    bool saysNoIPv4;         // the dial's local end is ::1: the line that the host has no IPv4
  };
  const Case cases[] = {
      {"zk on 127.0.0.1", "127.0.0.1", "127.0.0.1:0", false, false},
      {"zk on [::1]", "::1", "127.0.0.1:0", false, true},
      {"zk on [::1], transfer.addr [::1]:port", "::1", "[::1]:0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases);
    testsupport::ZkServer zk(0, c.zkAddress);
    ASSERT_TRUE(zk.Running());
    testsupport::Sink sink(dir.path(), "sink" + tag, c.transferAddr ? "" : zk.ConnectString(), c.sinkListen);
    ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
    const std::string sinkHost = c.transferAddr ? "[::1]" : "127.0.0.1";
    EXPECT_NE(Slurp(sink.Err()).find("listening on " + sinkHost + ":" + std::to_string(sink.Port())), std::string::npos)
        << Slurp(sink.Err());
    if (c.transferAddr) {
      // Name records hold IPv4 addresses or host names: one of ::1 is refused, and says why.
      auto st = testsupport::PutServiceNode(zk.ConnectString(), "/platform/heartbeat", {{"v6", "::1", uint32_t(sink.Port())}});
      ASSERT_TRUE(st.ok()) << st.message();
    }

    testsupport::AgentConfig cfg;
    cfg.ip = "";  // resolved from the connection to ZooKeeper
    cfg.zk = zk.ConnectString();
    cfg.logdir = dir.sub("log" + tag);
    cfg.spool = dir.sub("spool" + tag);
    cfg.spoolgray = dir.sub("spoolgray" + tag);
    cfg.httpPort = testsupport::FreeLoopbackPort();
    Json j = Json::parse(testsupport::AgentConfigJson(cfg));
    if (c.transferAddr) j["transfer"]["addr"] = "[::1]:" + std::to_string(sink.Port());
    fs::create_directories(cfg.logdir);
    std::ofstream(dir.sub("cfg" + tag + ".json")) << j.dump(2);
    Child agent({AGENT_BINARY, "-c", dir.sub("cfg" + tag + ".json")}, dir.sub("agent" + tag + ".out"),
                dir.sub("agent" + tag + ".err"));
    ASSERT_TRUE(agent.Started());
    auto report = [&] {
      return "--- agent.err\n" + testsupport::Tail(dir.sub("agent" + tag + ".err"), 3000) +
             testsupport::LogTails(cfg.logdir, 6000) + "--- sink.err\n" + testsupport::Tail(sink.Err(), 2000);
    };

    const std::string ip = sshAddr ? "" : "127.0.0.1";
    auto stamped = [&](const char* method, const char* field) {
      for (const auto& r : testsupport::SinkRequests(sink.Out(), method)) {
        if (!sshAddr && r.value(field, "") != ip) continue;
        if (method == std::string(kUpdate)) {
          for (const auto& m : r["MetricValues"])
            if (sshAddr || m.value("Endpoint", "") == ip) return true;
          continue;
        }
        return true;
      }
      return false;
    };
    EXPECT_TRUE(Eventually([&] { return stamped(kUpdate, "Ip") && (c.transferAddr || stamped(kAlive, "Ip")); }, 60s))
        << "no batch and heartbeat stamped " << ip << "\n"
        << report() << "\n--- sink.out\n" << Slurp(sink.Out()).substr(0, 3000);

    // The local API on 127.0.0.1 answers as anywhere.
    httplib::Client api("127.0.0.1", cfg.httpPort);
    api.set_connection_timeout(2, 0);
    auto version = api.Get("/api/version");
    ASSERT_TRUE(version) << httplib::to_string(version.error()) << "\n" << report();
    EXPECT_EQ(version->status, 200);

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitCode(30s), 0) << report();

    const std::string stderrText = Slurp(dir.sub("agent" + tag + ".err"));
    const std::string logs = testsupport::AllLogs(cfg.logdir);
    EXPECT_EQ(count(stderrText + logs, "invalid connect string"), 0u) << report();
    EXPECT_EQ(count(stderrText + logs, "get zk instance fail"), 0u) << report();
    if (c.transferAddr) {
      EXPECT_NE(logs.find("instance address \"::1\" is not an IPv4 address or a host name"), std::string::npos)
          << report();
    }
    if (!sshAddr) {
      EXPECT_NE(stderrText.find("get local ip success: 127.0.0.1"), std::string::npos) << stderrText;
      EXPECT_EQ(count(stderrText, kNoIPv4), c.saysNoIPv4 ? 1u : 0u) << stderrText;
    }
  }
}

}  // namespace
