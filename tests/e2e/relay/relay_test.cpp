// The bare-metal relay with the built programs. Its listener binds the fixed address 192.168.101.1,
// which exists only inside a network namespace the test makes: an interface there holds it, and
// ZooKeeper, the sink and the agent all run inside, so every connection of the test stays within.
// A small host's heartbeat, upload, process-list and kernel-log requests sent to the relay reach
// the sink under the agent's address with the relay's marks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;

namespace {

constexpr const char* kRelayAddress = "192.168.101.1";

// Whether the calling thread's namespace has a listening TCP socket on address:port (IPv4, also
// as an IPv4-mapped IPv6 socket, as Java and gRPC open them).
bool listening(const std::string& address, int port) {
  unsigned a, b, c, d;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  char v4[32], mapped[64];
  std::snprintf(v4, sizeof v4, "%02X%02X%02X%02X:%04X", d, c, b, a, unsigned(port));
  std::snprintf(mapped, sizeof mapped, "0000000000000000FFFF0000%s", v4);
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::istringstream in(Slurp(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if ((local == v4 || local == mapped) && state == "0A") return true;
    }
  }
  return false;
}

// A protocol number from the sink's JSON, written as a number or (64-bit) as a string.
int64_t number(const Json& v) {
  if (v.is_number()) return v.get<int64_t>();
  return v.is_string() ? std::stoll(v.get<std::string>()) : 0;
}

TEST(BareMetalRelay, SmallHostRequestsReachTheSinkUnderTheRelaysAddresses) {
  testsupport::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  testsupport::Namespace ns(dir, "relay", {std::string(kRelayAddress) + "/24"});
  if (!ns.Ready()) GTEST_SKIP() << "no network namespace of the test's own to hold " << kRelayAddress << ": " << ns.Error();
  const ino_t hostNs = testsupport::NsInode("/proc/thread-self/ns/net");
  const ino_t testNs = testsupport::NsInode(ns.Path());
  ASSERT_NE(testNs, 0u);
  ASSERT_NE(testNs, hostNs);

  testsupport::Inside inside(ns.Path());
  ASSERT_TRUE(inside.Entered()) << "setns into " << ns.Path();
  ASSERT_EQ(testsupport::NsInode("/proc/thread-self/ns/net"), testNs);

  // Everything below is started from inside: its loopback is the namespace's own.
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Running());
  testsupport::Sink sink(dir.path(), "sink", zk.ConnectString());
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());

  const int port = testsupport::FreeLoopbackPort();
  testsupport::AgentConfig cfg;
  cfg.zk = zk.ConnectString();
  cfg.logdir = dir.sub("log");
  cfg.spool = dir.sub("spool");
  cfg.spoolgray = dir.sub("spoolgray");
  cfg.httpPort = port;
  testsupport::WriteAgentConfig(dir.sub("cfg.json"), cfg);
  Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
  ASSERT_TRUE(agent.Started());
  auto report = [&] {
    return "--- agent.err\n" + testsupport::Tail(dir.sub("agent.err"), 3000) + testsupport::LogTails(cfg.logdir, 6000) +
           "--- sink.err\n" + testsupport::Tail(sink.Err(), 2000);
  };

  httplib::Client relay(kRelayAddress, port);
  relay.set_connection_timeout(2, 0);
  relay.set_read_timeout(10, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = relay.Get("/host");
        return r && r->status == 200;
      },
      60s))
      << report();
  EXPECT_EQ(Json::parse(relay.Get("/host")->body), Json("127.0.0.1"));

  {
    SCOPED_TRACE("requests relayed, with the relay's marks, and their answers");
    const Json sample = {{"Metric", "mini.disk.temp"}, {"Endpoint", "mini-7"},  {"Tags", "disk=sda,rack=a"},
                         {"Value", 41.5},              {"Timestamp", 1700000123}, {"MetricType", "gauge"}};
    struct Case {
      const char* path;
      Json body;
      const char* method;  // what the sink saw
      const char* ip;      // the address the relay used
      Json answer;         // fields of the relay's answer
    };
    const Case cases[] = {
        {"/heartbeat",
         {{"Ip", "192.168.101.7"}, {"SessionId", "mini-hb"}, {"TimeStamp", 1700000100}, {"Count", 3}},
         "/telvar3.HeartBeater/HeartbeatAlive",
         "127.0.0.1-mini",
         {{"Message", "ok"}, {"RetCode", 0}}},
        {"/upload",
         {{"SessionId", "mini-up"}, {"Ip", "192.168.101.7"}, {"Token", "mini-token"}, {"MetricValues", Json::array({sample})}},
         "/telvar3.Transfer/Update",
         "127.0.0.1-minihost",
         {{"Message", "ok"}, {"RetCode", 0}, {"Total", 1}, {"SessionId", "mini-up"}}},
        {"/process",
         {{"Ip", "192.168.101.7"}, {"SessionId", "mini-proc"}, {"AgentVersion", "1.0"}},
         "/telvar3.HeartBeater/MinePlugins",
         "127.0.0.1-mini",
         {{"Message", "ok"}, {"RetCode", 0}, {"Port", nullptr}, {"Process", nullptr}}},
        {"/klog", "anything", "/telvar3.HeartBeater/KernelLogConf", "minihost", {{"Message", "ok"}, {"RetCode", 0}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const size_t before = testsupport::SinkRequests(sink.Out(), c.method).size();
      auto r = relay.Post(c.path, c.body.is_string() ? c.body.get<std::string>() : c.body.dump(), "application/json");
      ASSERT_TRUE(r) << httplib::to_string(r.error()) << "\n" << report();
      EXPECT_EQ(r->status, 200) << r->body;
      Json answer = Json::parse(r->body, nullptr, false);
      for (const auto& [k, v] : c.answer.items()) EXPECT_EQ(answer[k], v) << k << " in " << r->body;

      std::vector<Json> seen;
      ASSERT_TRUE(Eventually(
          [&] {
            seen = testsupport::SinkRequests(sink.Out(), c.method);
            for (size_t i = before; i < seen.size(); ++i)
              if (seen[i].value("Ip", "") == c.ip) return true;
            return false;
          },
          10s))
          << "no " << c.method << " with Ip " << c.ip << "\n" << Slurp(sink.Out()).substr(0, 4000);
    }

    // The bytes of what arrived: the small host's sample untouched, only the address replaced.
    auto heartbeats = testsupport::SinkRequests(sink.Out(), "/telvar3.HeartBeater/HeartbeatAlive");
    bool relayedBeat = false;
    for (const auto& h : heartbeats) {
      if (h.value("Ip", "") != "127.0.0.1-mini") continue;
      relayedBeat = true;
      EXPECT_EQ(number(h["Count"]), 3) << h.dump();
    }
    EXPECT_TRUE(relayedBeat);
    bool relayedUpload = false;
    for (const auto& u : testsupport::SinkRequests(sink.Out(), "/telvar3.Transfer/Update")) {
      if (u.value("Ip", "") != "127.0.0.1-minihost") continue;
      relayedUpload = true;
      EXPECT_EQ(u.value("SessionId", ""), "mini-up");
      ASSERT_EQ(u["MetricValues"].size(), 1u) << u.dump();
      const Json& m = u["MetricValues"][0];
      EXPECT_EQ(m["Metric"], "mini.disk.temp");
      EXPECT_EQ(m["Endpoint"], "mini-7");
      EXPECT_EQ(m["Tags"], "disk=sda,rack=a");
      EXPECT_EQ(m["Value"], 41.5);
      EXPECT_EQ(number(m["Timestamp"]), 1700000123);
      EXPECT_EQ(m["MetricType"], "gauge");
    }
    EXPECT_TRUE(relayedUpload);
  }

  {
    SCOPED_TRACE("a POST without a length has an empty body, answered at once on a kept connection");
    for (const char* path : {"/upload", "/heartbeat", "/process"}) {
      SCOPED_TRACE(path);
      testsupport::RawConnection conn(kRelayAddress, port);
      ASSERT_TRUE(conn.connected());
      const auto t0 = std::chrono::steady_clock::now();
      conn.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n\r\n");
      const std::string answer = conn.ReadAnswer(2s);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("\"RetCode\":110102"), std::string::npos) << answer;
      conn.Send("GET /host HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(conn.ReadAnswer(2s).rfind("HTTP/1.1 200 ", 0), 0u);
    }
  }

  {
    SCOPED_TRACE("everything ran and listened inside the namespace");
    for (const auto& [name, pid] : {std::pair<const char*, pid_t>{"agent", agent.Pid()}, {"sink", sink.Process().Pid()}}) {
      EXPECT_EQ(testsupport::NsInode("/proc/" + std::to_string(pid) + "/ns/net"), testNs) << name;
    }
    EXPECT_TRUE(listening(kRelayAddress, port));
    EXPECT_TRUE(listening("127.0.0.1", port));
    EXPECT_TRUE(listening("127.0.0.1", sink.Port()));
    EXPECT_TRUE(listening("127.0.0.1", zk.Port()));
    inside.InHost([&] {
      EXPECT_NE(testsupport::NsInode("/proc/thread-self/ns/net"), testNs);
      EXPECT_FALSE(listening(kRelayAddress, port)) << "the relay listens in the host's namespace";
    });
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(30s), 0) << report();
}

}  // namespace
