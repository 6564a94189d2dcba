// Shared pieces of the fault tests: a scratch directory, the agent started from a configuration
// written there, HTTP calls to its local API and the failure report.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;

// One sample as the push route takes it.
struct Sample {
  std::string metric;
  std::string tags;
  int64_t timestamp = 0;
  double value = 0;
};

inline std::string SampleKeyOf(const Sample& s, const std::string& endpoint) {
  return s.metric + "|" + endpoint + "|" + s.tags + "|" + std::to_string(s.timestamp);
}

inline std::string PushBody(const std::vector<Sample>& samples, const std::string& endpoint) {
  Json arr = Json::array();
  for (const auto& s : samples) {
    arr.push_back({{"Metric", s.metric},
                   {"Endpoint", endpoint},
                   {"Tags", s.tags},
                   {"Value", s.value},
                   {"Timestamp", s.timestamp},
                   {"MetricType", "gauge"},
                   {"Frequency", 60}});
  }
  return arr.dump();
}

struct Answer {
  int status = -1;  // -1: no answer (refused, timed out, cut)
  std::string body;
  std::chrono::milliseconds took{0};
};

inline Answer Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                   std::chrono::seconds timeout = 10s) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(timeout);
  c.set_read_timeout(timeout);
  c.set_write_timeout(timeout);
  const auto start = std::chrono::steady_clock::now();
  auto r = method == "POST" ? c.Post(path.c_str(), body, "application/json") : c.Get(path.c_str());
  Answer a;
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (r) {
    a.status = r->status;
    a.body = r->body;
  }
  return a;
}

// A counter of the agent's statistics page, by its name without the label tail.
inline int64_t StatsCounter(int port, const std::string& group, const std::string& name) {
  Answer a = Call(port, "GET", "/api/stats");
  if (a.status != 200) return -1;
  Json j = Json::parse(a.body, nullptr, false);
  const std::string key = name + "{module=agent,type=gauge,interface=Update,protocol=grpc}";
  if (j.is_discarded() || !j.contains(group) || !j[group].contains(key)) return -1;
  return j[group][key].get<int64_t>();
}

class AgentFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  // Service nodes of this test's own: a sink killed by an earlier test stays registered until its
  // session expires.
  std::string ns() const {
    return std::string("/faults/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Where a sink registers for the agent of config().
  std::string sinkNodes() const { return ns() + "/transfer," + ns() + "/heartbeat"; }
  std::unique_ptr<testsupport::Sink> startSink(const std::string& zk, const std::string& name,
                                               const std::string& listen = "127.0.0.1:0",
                                               const std::string& mode = "ok") {
    return std::make_unique<testsupport::Sink>(dir.path(), name, zk, listen, mode, sinkNodes());
  }

  // Short intervals, the HTTP API on a free loopback port, spool and log in the scratch directory.
  testsupport::AgentConfig config(const std::string& zk) {
    testsupport::AgentConfig c;
    c.zk = zk;
    c.ns = ns();
    c.logdir = dir.sub("log");
    c.spool = dir.sub("spool");
    c.spoolgray = dir.sub("spoolgray");
    c.httpPort = testsupport::FreeLoopbackPort();
    return c;
  }

  // Writes the configuration as NAME.json and starts the agent with its output in NAME.out/.err.
  std::unique_ptr<Child> startAgent(const testsupport::AgentConfig& c, const std::string& name = "agent",
                                    Child::Options opts = {}) {
    testsupport::WriteAgentConfig(dir.sub(name + ".json"), c);
    agentNames.push_back(name);
    return std::make_unique<Child>(std::vector<std::string>{AGENT_BINARY, "-c", dir.sub(name + ".json")},
                                   dir.sub(name + ".out"), dir.sub(name + ".err"), std::move(opts));
  }

  // Waits until the local API answers.
  bool apiUp(int port, std::chrono::seconds limit = 60s) {
    return Eventually([&] { return Call(port, "GET", "/api/version", "", 2s).status == 200; }, limit);
  }

  // The agents' and sinks' output and the log tails, for failure messages.
  std::string report(const std::vector<const testsupport::Sink*>& sinks = {}) {
    std::string d;
    for (const auto* s : sinks) d += "--- " + s->Err().filename().string() + "\n" + testsupport::Tail(s->Err(), 3000);
    for (const auto& n : agentNames) {
      d += "--- " + n + ".out\n" + testsupport::Tail(dir.sub(n + ".out"), 3000) + "--- " + n + ".err\n" +
           testsupport::Tail(dir.sub(n + ".err"), 6000);
    }
    return d + testsupport::LogTails(dir.sub("log"));
  }

  // SIGTERM: an agent that survived the fault also stops cleanly (no crash, no sanitizer report).
  // `name` is the agent's name given to startAgent.
  void expectCleanStop(Child& agent, const std::string& name = "agent") {
    ASSERT_TRUE(agent.Running()) << report();
    // Stopped once started, so that the stop checked is that of an agent that ran (a stop signal
    // during the start would wait for its end anyway).
    ASSERT_TRUE(Eventually([&] { return Slurp(dir.sub(name + ".out")).find("start agent success") != std::string::npos; },
                           60s))
        << report();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitCode(60s), 0) << report();
  }

  testsupport::ScratchDir dir;
  std::vector<std::string> agentNames;
};

}  // namespace faults
