// The transfer token is the platform's secret: with a distinctive token and every road that carries
// it exercised at DEBUG level (collected batches, the push and upload routes, the heartbeat, spooling
// and resending, a reload), the token reaches the transfer service and appears in no log file, no
// HTTP answer, no spool file and nothing the agent prints.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server.h"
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

// Two different values let the check of the sink's requests tell the agent's own batches from the
// local upload, and the final scan names the one that leaked. Both are searched for as plain
// substrings, so each must be text that occurs nowhere else in logs or answers.
constexpr const char* kToken = "Qz7tOkEn41";          // the agent's own (transfer.token)
constexpr const char* kUploaderToken = "Up1oadTk9X";  // a local program's, in its upload

const char* const kUpdate = "/telvar3.Transfer/Update";
const char* const kAlive = "/telvar3.HeartBeater/HeartbeatAlive";

// The status stays -1 when no HTTP response came at all, so a refused connection fails any
// comparison with 200 and can simply be retried.
struct Answer {
  int status = -1;
  std::string body;
};

// Any method other than "POST" goes out as a GET, and `body` is then dropped. Each call opens its
// own client, so no connection carries over from before a reload.
Answer call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(10s);
  c.set_read_timeout(30s);
  auto r = method == "POST" ? c.Post(path.c_str(), body, "application/json") : c.Get(path.c_str());
  Answer a;
  if (r) {
    a.status = r->status;
    a.body = r->body;
  }
  return a;
}

Json sample(const std::string& metric, int64_t ts) {
  return {{"Metric", metric}, {"Endpoint", "127.0.0.1"}, {"Tags", "k=v"}, {"Value", 1.5},
          {"Timestamp", ts},  {"MetricType", "gauge"},   {"Frequency", 60}};
}

// Every regular file below `dir`, with its content.
std::vector<std::pair<std::string, std::string>> filesBelow(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // The error-code overloads keep a missing directory from throwing: it yields an empty list. An
  // error during the walk ends it, and the files found so far are returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.emplace_back(it->path().string(), Slurp(it->path()));
  }
  return out;
}

// The steps build on each other: the agent must find the sink through ZooKeeper, then each road is
// driven while answers are gathered, then the agent is stopped, and only then are the sink's
// records and the files left behind searched.
TEST(TransferToken, ReachesThePlatformAndNothingElse) {
  testsupport::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());

  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start("127.0.0.1:0"));
  const std::string ns = "/secrets";
  // Both services resolve to the one sink, under /secrets/transfer and /secrets/heartbeat, so
  // batches and heartbeats are recorded in the same place. The agent is given the same prefix in
  // `c.ns`; if the two differed, it would not find these nodes.
  for (const char* svc : {"/transfer", "/heartbeat"})
    ASSERT_TRUE(testsupport::PutServiceNode(zk.ConnectString(), ns + svc, {{"sink", "127.0.0.1", sink.port()}}).ok());

  testsupport::AgentConfig c;
  c.zk = zk.ConnectString();
  c.ns = ns;
  c.logdir = dir.sub("log");
  c.spool = dir.sub("spool");
  c.spoolgray = dir.sub("spoolgray");
  c.httpPort = testsupport::FreeLoopbackPort();
  c.loglevel = "DEBUG";
  Json cfg = Json::parse(testsupport::AgentConfigJson(c));
  // The token is patched into the generated JSON before the file is written, because the agent
  // reads it from there at start.
  cfg["transfer"]["token"] = kToken;
  fs::create_directories(c.logdir);
  std::ofstream(dir.sub("cfg.json")) << cfg.dump(2);

  Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
  ASSERT_TRUE(agent.Started());
  auto report = [&] {
    return "--- agent stdout\n" + testsupport::Tail(dir.sub("agent.out")) + "--- agent stderr\n" +
           testsupport::Tail(dir.sub("agent.err")) + testsupport::LogTails(c.logdir);
  };
  ASSERT_TRUE(Eventually([&] { return call(c.httpPort, "GET", "/api/version").status == 200; }, 60s)) << report();

  // The order of this list matters: the reload's answer is later picked out by its index.
  std::vector<Answer> answers;
  const int64_t now = time(nullptr);
  {
    SCOPED_TRACE("collected batches and the heartbeat reach the sink");
    // Waiting here, before anything is pushed, means the first transfer request comes from the
    // agent's own collection and not from the routes used below.
    ASSERT_TRUE(sink.WaitFor(kUpdate, 1, 60'000)) << report();
    ASSERT_TRUE(sink.WaitFor(kAlive, 1, 60'000)) << report();
  }
  {
    SCOPED_TRACE("push and upload routes");
    // This body is a bare array with no token field, so whatever token reaches the sink with it
    // was supplied by the agent. The upload below is an object that brings its own.
    answers.push_back(call(c.httpPort, "POST", "/api/update", Json::array({sample("app.pushed.one", now)}).dump()));
    EXPECT_EQ(answers.back().status, 200) << answers.back().body;
    Json up = {{"SessionId", "s-1"}, {"Ip", "127.0.0.1"}, {"MetricValues", {sample("app.uploaded.one", now)}},
               {"Token", kUploaderToken}};
    answers.push_back(call(c.httpPort, "POST", "/api/upload", up.dump()));
    EXPECT_EQ(answers.back().status, 200) << answers.back().body;
  }
  {
    SCOPED_TRACE("a failing service spools, a recovered one gets the spool resent");
    // The failure must last until a spool file exists. Switching it off earlier could let the
    // batches through and leave nothing to inspect or resend.
    sink.SetFail(true);
    ASSERT_TRUE(Eventually([&] { return !testsupport::SpoolFiles(c.spool).empty(); }, 120s)) << report();
    // The spool as written, before the resender deletes it.
    for (auto& [name, text] : filesBelow(c.spool)) EXPECT_EQ(text.find(kToken), std::string::npos) << name;
    sink.SetFail(false);
    ASSERT_TRUE(Eventually([&] { return testsupport::SpoolFiles(c.spool).empty(); }, 180s)) << report();
  }
  {
    SCOPED_TRACE("a reload and the read-only routes");
    for (const char* path : {"/api/reload", "/api/config", "/api/stats", "/api/cache", "/api/metrics", "/api"})
      answers.push_back(call(c.httpPort, "GET", path));
    // Index 2 is /api/reload: /api/update took 0 and /api/upload took 1. The other routes'
    // statuses are not checked; their bodies are kept for the scan.
    EXPECT_EQ(answers[2].status, 200) << answers[2].body;
  }
  // The agent is stopped before its logs and output are searched, so lines written during shutdown
  // are covered too.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(60s), 0) << report();

  // The token was in use: every transfer request carried it, the upload its own.
  bool uploaderSeen = false;
  for (const auto& r : sink.Requests(kUpdate)) {
    // A cast to a reference throws on a type mismatch, so a request of another type fails the test
    // instead of being skipped.
    auto& req = dynamic_cast<const telvar3::TransferRequest&>(*r.request);
    if (req.token() == kUploaderToken) {
      uploaderSeen = true;
      continue;
    }
    EXPECT_EQ(req.token(), kToken);
  }
  // Without this, the loop would also pass if the upload had never reached the sink.
  EXPECT_TRUE(uploaderSeen);

  // And it is nowhere else: logs (DEBUG, request lines included), fatal.log, spool, answers, output.
  const std::string logs = testsupport::AllLogs(c.logdir);
  // These checks keep the search from passing for lack of material: debug lines and logged
  // transfer requests must exist before a missing token means anything.
  EXPECT_NE(logs.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(logs.find("request to transfer"), std::string::npos);
  EXPECT_EQ(logs.find("the built-in default token is in use"), std::string::npos);
  std::vector<std::pair<std::string, std::string>> places = filesBelow(dir.path());
  for (size_t i = 0; i < answers.size(); ++i) places.emplace_back("answer " + std::to_string(i), answers[i].body);
  size_t scanned = 0;
  for (const auto& [name, text] : places) {
    // The configuration file has to contain the agent's token, so it is the one file left out of
    // the scan.
    if (name == dir.sub("cfg.json")) continue;
    ++scanned;
    for (const char* secret : {kToken, kUploaderToken})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
  }
  EXPECT_GE(scanned, 5u);
}

}  // namespace
