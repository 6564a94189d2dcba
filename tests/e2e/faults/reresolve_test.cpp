// With `ip` empty the agent finds its address through ZooKeeper at start, and once more some time
// later (ten minutes in production; AGENT_TEST_RERESOLVE_MS shortens it here). ZooKeeper being down
// at that later moment must not end the agent: the address in use stays, the failure is logged,
// collection and delivery go on, and ZooKeeper coming back changes nothing for it.
#include <signal.h>

#include "fixture.h"

namespace faults {
namespace {

bool collectedFrom(const fs::path& out, size_t from, const std::string& endpoint) {
  for (auto& u : testsupport::SinkUploads(out, from)) {
    for (auto& k : u.keys) {
      if (k.starts_with("sys.host.cpu.usage|" + endpoint + "|")) return true;
    }
  }
  return false;
}

TEST_F(AgentFaults, ZooKeeperDownAtTheAddressReresolutionDoesNotEndTheAgent) {
  testsupport::ZkServer zk;  // this test's own: it goes away
  ASSERT_TRUE(zk.Running());
  auto sink = startSink(zk.ConnectString(), "sink1");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());

  auto cfg = config(zk.ConnectString());
  cfg.ip = "";  // resolved: the local end of a connection to ZooKeeper, 127.0.0.1 here
  constexpr auto kReresolveAfter = 25s;
  Child::Options opts;
  opts.env = {"AGENT_TEST_RERESOLVE_MS=" + std::to_string(std::chrono::milliseconds(kReresolveAfter).count())};
  const auto started = std::chrono::steady_clock::now();
  auto agent = startAgent(cfg, "agent", opts);
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({sink.get()});
  const fs::path err = dir.sub("agent.err");
  ASSERT_TRUE(Eventually([&] { return Slurp(err).find("get local ip success: 127.0.0.1") != std::string::npos; }, 10s))
      << report({sink.get()});

  zk.Stop();
  // Otherwise the re-resolution ran with ZooKeeper still up and this test proves nothing.
  ASSERT_LT(std::chrono::steady_clock::now() - started, kReresolveAfter) << "the agent took too long to start";
  const size_t from = sink->OutSize();

  {
    SCOPED_TRACE("re-resolution with ZooKeeper down");
    // It dials every server ten times, six seconds apart, then gives up and keeps the address.
    EXPECT_TRUE(Eventually(
        [&] {
          return Slurp(err).find("get local addr failed from all zk in ZkList, keeping 127.0.0.1") != std::string::npos;
        },
        kReresolveAfter + 120s))
        << report({sink.get()});
    EXPECT_NE(Slurp(err).find("dial count: 9"), std::string::npos) << report({sink.get()});
    ASSERT_TRUE(agent->Running()) << report({sink.get()});
    Answer conf = Call(cfg.httpPort, "GET", "/api/config");
    ASSERT_EQ(conf.status, 200);
    EXPECT_EQ(Json::parse(conf.body)["ip"], "127.0.0.1") << conf.body;
    // Samples still carry the address and still reach the transfer service known before.
    const size_t after = sink->OutSize();
    EXPECT_TRUE(Eventually([&] { return collectedFrom(sink->Out(), after, "127.0.0.1"); }, 30s)) << report({sink.get()});
    EXPECT_TRUE(collectedFrom(sink->Out(), from, "127.0.0.1"));
  }

  ASSERT_TRUE(zk.Restart());
  {
    SCOPED_TRACE("ZooKeeper back");
    const size_t back = sink->OutSize();
    EXPECT_TRUE(Eventually([&] { return collectedFrom(sink->Out(), back, "127.0.0.1"); }, 60s)) << report({sink.get()});
  }
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace faults
