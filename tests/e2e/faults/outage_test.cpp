// The transfer service accepts calls and never answers, with a small receive queue, so that delivery
// stalls and the queue stays full. The rest of the agent must not notice: the heartbeat and the
// policy pull keep their interval and the local API answers at once. Then a stop, before any
// back-off has opened, ends the agent quickly and leaves every collected sample in the spool.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "fixture.h"

namespace faults {
namespace {

constexpr const char* kAlive = "/telvar3.HeartBeater/HeartbeatAlive";
constexpr const char* kPull = "/telvar3.HeartBeater/MinePlugins";
constexpr const char* kUpdate = "/telvar3.Transfer/Update";

// Requests of `method` the sink has printed.
size_t calls(const fs::path& out, const std::string& method) {
  const std::string text = Slurp(out);
  const std::string needle = "\"method\":\"" + method + "\"";
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// When new requests of one method were first seen, in seconds since the watch began.
struct Arrivals {
  std::vector<double> at;
  size_t seen = 0;
  void look(size_t count, double now) {
    if (count > seen) at.push_back(now);
    seen = count;
  }
  double largestGap(double end) const {
    double gap = 0, last = 0;
    for (double t : at) {
      gap = std::max(gap, t - last);
      last = t;
    }
    return std::max(gap, end - last);
  }
};

TEST_F(AgentFaults, HangingTransferStopsNothingElseAndAStopSpoolsEverything) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  testsupport::Sink transfer(dir.path(), "transfer", zk.ConnectString(), "127.0.0.1:0", "hang", ns() + "/transfer");
  testsupport::Sink heartbeat(dir.path(), "heartbeat", zk.ConnectString(), "127.0.0.1:0", "ok", ns() + "/heartbeat");
  ASSERT_TRUE(transfer.Ready()) << Slurp(transfer.Err());
  ASSERT_TRUE(heartbeat.Ready()) << Slurp(heartbeat.Err());

  auto c = config(zk.ConnectString());
  c.queuelen = 20;
  c.packageSize = 10;
  c.transferTimeout = 4;
  // Heartbeats every 5 s (the test configuration's), policy pulls every 5 s.
  Json j = Json::parse(testsupport::AgentConfigJson(c));
  j["heartbeat"]["enabled"] = true;
  j["heartbeat"]["interval"] = 5;
  fs::create_directories(c.logdir);
  std::ofstream(dir.sub("agent.json")) << j.dump(2);
  agentNames.push_back("agent");
  Child agent({AGENT_BINARY, "-c", dir.sub("agent.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
  ASSERT_TRUE(apiUp(c.httpPort)) << report({&transfer, &heartbeat});
  auto diagnostics = [&] { return report({&transfer, &heartbeat}); };

  // The outage has begun once the first batch hangs at the transfer service.
  ASSERT_TRUE(Eventually([&] { return calls(transfer.Out(), kUpdate) > 0; }, 60s)) << diagnostics();

  const auto begin = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  Arrivals alive, pulls;
  alive.seen = calls(heartbeat.Out(), kAlive);
  pulls.seen = calls(heartbeat.Out(), kPull);
  std::chrono::milliseconds slowest{0};
  int unanswered = 0;
  while (since() < 60) {
    Answer a = Call(c.httpPort, "GET", "/api/version", "", 3s);
    if (a.status != 200) ++unanswered;
    slowest = std::max(slowest, a.took);
    alive.look(calls(heartbeat.Out(), kAlive), since());
    pulls.look(calls(heartbeat.Out(), kPull), since());
    std::this_thread::sleep_for(500ms);
  }
  const double end = since();
  EXPECT_EQ(unanswered, 0) << diagnostics();
  EXPECT_LT(slowest, 1000ms) << diagnostics();
  // Every 5 s; a gap is at most one interval plus the slack of a busy sanitizer build.
  EXPECT_GE(alive.at.size(), 10u) << diagnostics();
  EXPECT_LE(alive.largestGap(end), 9.0) << diagnostics();
  EXPECT_GE(pulls.at.size(), 10u) << diagnostics();
  EXPECT_LE(pulls.largestGap(end), 9.0) << diagnostics();
  EXPECT_EQ(StatsCounter(c.httpPort, "data", "telvar3.collect.success.data"), 0) << "nothing was delivered";

  // The stop: several batches are queued (twenty samples, batches of ten), one hangs in its call,
  // and no back-off has opened yet (ten runs take minutes at this pace).
  const int64_t collected = StatsCounter(c.httpPort, "buildin", "telvar3.collect.build.in.data");
  ASSERT_GT(collected, 0);
  const auto stopAt = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(30s), 0) << diagnostics();
  const auto took = std::chrono::steady_clock::now() - stopAt;
  EXPECT_LT(took, 10s) << diagnostics();
  auto spool = testsupport::ReadSpool(c.spool);
  EXPECT_EQ(spool.undecodable, 0u);
  EXPECT_GE(static_cast<int64_t>(spool.Samples()), collected)
      << "every sample collected before the stop is in the spool\n"
      << diagnostics();
}

}  // namespace
}  // namespace faults
