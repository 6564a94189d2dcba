// Delivery as a good citizen of the platform, with real processes: agents started together spread
// their heartbeats and batches over the interval, and a resend cut short by a crash goes on after
// what was delivered instead of sending it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;
using testsupport::SinkUploads;
using testsupport::SpoolFiles;

class DeliveryRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(zk.Running());
  }
  // The test configuration with `change` applied.
  void writeConfig(const std::string& path, const testsupport::AgentConfig& cfg,
                   const std::function<void(Json&)>& change) {
    if (!cfg.logdir.empty()) fs::create_directories(cfg.logdir);
    Json j = Json::parse(testsupport::AgentConfigJson(cfg));
    change(j);
    std::ofstream(path) << j.dump(2);
  }
  std::string report(const testsupport::Sink& sink, const std::string& agent = "agent") {
    return "--- sink stderr\n" + testsupport::Tail(sink.Err()) + "--- agent stderr\n" +
           Slurp(dir.sub(agent + ".err")) + testsupport::LogTails(dir.sub(agent + "-log"));
  }

  testsupport::ScratchDir dir;
  testsupport::ZkServer& zk = testsupport::ZkServer::Shared();
};

// Five agents started together with 20-s intervals: their first heartbeats and their first batches
// do not arrive in one second (each keeps a phase of its own within the interval).
TEST_F(DeliveryRecovery, AgentsStartedTogetherSpreadTheirSends) {
  constexpr int kAgents = 5;
  testsupport::Sink sink(dir.path(), "sink", zk.ConnectString(), "127.0.0.1:0", "ok stamp");
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  std::vector<std::unique_ptr<Child>> agents;
  std::vector<std::string> ips;
  for (int i = 0; i < kAgents; ++i) {
    const std::string name = "agent" + std::to_string(i);
    testsupport::AgentConfig cfg;
    cfg.ip = "127.0.0." + std::to_string(11 + i);
    cfg.zk = zk.ConnectString();
    cfg.logdir = dir.sub(name + "-log");
    cfg.spool = dir.sub(name + "-spool");
    cfg.spoolgray = dir.sub(name + "-spoolgray");
    cfg.packageSize = 1000000;  // only the batch timer sends
    writeConfig(dir.sub(name + ".json"), cfg, [](Json& j) {
      j["heartbeat"]["alive_interval"] = 20;
      j["package"]["frequency"] = 20;
    });
    ips.push_back(cfg.ip);
  }
  for (int i = 0; i < kAgents; ++i) {
    const std::string name = "agent" + std::to_string(i);
    agents.push_back(std::make_unique<Child>(std::vector<std::string>{AGENT_BINARY, "-c", dir.sub(name + ".json")},
                                             dir.sub(name + ".out"), dir.sub(name + ".err")));
    ASSERT_TRUE(agents.back()->Started());
  }

  // The first arrival (ms) of each agent's heartbeat and batch.
  std::map<std::string, int64_t> firstAlive, firstBatch;
  auto read = [&] {
    firstAlive.clear();
    firstBatch.clear();
    std::istringstream in(Slurp(sink.Out()));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("received") || !j["request"].is_object()) continue;
      const std::string ip = j["request"].value("Ip", "");
      const int64_t at = j["received"].get<int64_t>();
      const std::string method = j.value("method", "");
      auto* first = method == "/telvar3.HeartBeater/HeartbeatAlive" ? &firstAlive
                    : method == "/telvar3.Transfer/Update"          ? &firstBatch
                                                                    : nullptr;
      if (first) first->emplace(ip, at);
    }
    return firstAlive.size() == kAgents && firstBatch.size() == kAgents;
  };
  ASSERT_TRUE(Eventually(read, 120s)) << firstAlive.size() << " agents' heartbeats and " << firstBatch.size()
                                      << " agents' batches arrived\n" << report(sink, "agent0");
  auto span = [](const std::map<std::string, int64_t>& first) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (auto& [ip, at] : first) {
      lo = std::min(lo, at);
      hi = std::max(hi, at);
    }
    return hi - lo;
  };
  std::cout << "first heartbeats over " << span(firstAlive) << " ms, first batches over " << span(firstBatch)
            << " ms (5 agents, 20-s intervals, started together)\n";
  // Started within a fraction of a second and on one grid, they would arrive within it. Five
  // phases drawn over 20 s fall within 1.5 s of each other about once in 3000 runs.
  EXPECT_GT(span(firstAlive), 1500);
  EXPECT_GT(span(firstBatch), 1500);
  for (auto& a : agents) {
    a->Signal(SIGTERM);
    EXPECT_EQ(a->ExitCode(30s), 0);
  }
}

// A spool file of 3000 samples: the first chunk is delivered, the second refused, and the agent is
// killed. The next agent goes on after the delivered chunk: every sample arrives exactly once.
TEST_F(DeliveryRecovery, ResendCutByACrashGoesOnAfterItsDeliveredChunk) {
  testsupport::Sink sink(dir.path(), "sink", zk.ConnectString(), "127.0.0.1:0", "accept 1");
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  const std::string spool = dir.sub("spool");
  fs::create_directories(spool);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string file = spool + "/" + std::to_string(now - 120);
  std::vector<std::string> seeded;
  {
    std::ofstream f(file);
    for (int i = 0; i < 3000; ++i) {
      Json m = {{"Metric", "seed." + std::to_string(i)}, {"Endpoint", "127.0.0.1"}, {"Value", i},
                {"Timestamp", now - 120}, {"MetricType", "gauge"}, {"Frequency", 60}};
      f << m.dump() << "\n";
      seeded.push_back(testsupport::SampleKey(m));
    }
  }
  testsupport::AgentConfig cfg;
  cfg.zk = zk.ConnectString();
  cfg.logdir = dir.sub("agent-log");
  cfg.spool = spool;
  cfg.spoolgray = dir.sub("spoolgray");
  // Nothing is collected: the resends are the only updates.
  writeConfig(dir.sub("cfg.json"), cfg, [](Json& j) { j["transfer"]["enabled"] = false; });

  {
    Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
    ASSERT_TRUE(agent.Started());
    // The first chunk, then the refused second one (after a pause of up to 32 s).
    ASSERT_TRUE(Eventually([&] { return SinkUploads(sink.Out()).size() >= 2; }, 90s)) << report(sink);
    agent.Kill();
  }
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file + ".sent")) << "the delivered part is kept beside the file";
  const std::vector<std::string> firstChunk = SinkUploads(sink.Out()).front().keys;
  ASSERT_EQ(firstChunk.size(), 1000u);

  ASSERT_TRUE(sink.SetMode("ok")) << Slurp(sink.Err());
  const size_t from = sink.OutSize();
  {
    Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
    ASSERT_TRUE(agent.Started());
    // Two more chunks with a pause of up to 32 s between them.
    ASSERT_TRUE(Eventually([&] { return fs::is_empty(spool); }, 120s))
        << SpoolFiles(spool).size() << " spool files left\n" << report(sink);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitCode(30s), 0) << report(sink);
  }
  auto counts = testsupport::UploadedKeyCounts(sink.Out(), from);
  for (auto& k : firstChunk) ++counts[k];
  int duplicates = 0, lost = 0;
  for (auto& k : seeded) {
    const int n = counts.count(k) ? counts[k] : 0;
    if (n == 0) ++lost;
    if (n > 1) duplicates += n - 1;
  }
  std::cout << "3000 spooled samples, a crash after the first of three chunks: " << duplicates
            << " duplicates, " << lost << " lost\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicates, 0);
}

}  // namespace
