// ZooKeeper goes away while the agent runs, for longer than a session lasts, and comes back.
//
// The agent keeps the service addresses it resolved last: while ZooKeeper is down it goes on
// collecting and delivering to the transfer service it knows, takes pushed samples and answers its
// API. Once ZooKeeper is back its name watches fire again: a transfer service that registers on a
// new port after the restart (the old one gone) is found and used.
#include <signal.h>

#include <thread>

#include "fixture.h"

namespace faults {
namespace {

bool collectedSince(const fs::path& out, size_t from) {
  for (auto& u : testsupport::SinkUploads(out, from)) {
    for (auto& k : u.keys) {
      if (k.starts_with("sys.host.cpu.usage|")) return true;
    }
  }
  return false;
}

TEST_F(AgentFaults, ZooKeeperStoppedAndRestartedServicesFoundAgain) {
  // A server of this test's own: the shared one must not go away under other tests.
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Running());
  auto first = startSink(zk.ConnectString(), "sink1");
  ASSERT_TRUE(first->Ready()) << Slurp(first->Err());

  auto cfg = config(zk.ConnectString());
  auto agent = startAgent(cfg);
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({first.get()});
  ASSERT_TRUE(Eventually([&] { return collectedSince(first->Out(), 0); }, 60s)) << report({first.get()});

  int64_t stamp = 1700000000;
  auto pushOne = [&](const std::string& tag) {
    Sample s{"fault.zk", "phase=" + tag, ++stamp, 1};
    Answer a = Call(cfg.httpPort, "POST", "/api/update", PushBody({s}, "127.0.0.1"));
    return std::make_pair(a, SampleKeyOf(s, "127.0.0.1"));
  };

  {
    SCOPED_TRACE("ZooKeeper down");
    const auto stoppedAt = std::chrono::steady_clock::now();
    zk.Stop();
    const size_t from = first->OutSize();
    // Collection and delivery go on with the address known before.
    EXPECT_TRUE(Eventually([&] { return collectedSince(first->Out(), from); }, 60s)) << report({first.get()});
    auto [pushed, key] = pushOne("down");
    EXPECT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_TRUE(Eventually([&, key = key] { return testsupport::UploadedKeys(first->Out(), from).count(key) > 0; }, 10s));
    for (const char* path : {"/api/version", "/api/stats", "/api/config"}) {
      EXPECT_EQ(Call(cfg.httpPort, "GET", path).status, 200) << path;
    }
    // The outage outlasts the session time-out (4 s), so that the sessions' fate is decided by
    // the restarted server.
    std::this_thread::sleep_until(stoppedAt + 8s);
    ASSERT_TRUE(agent->Running()) << report({first.get()});
  }

  ASSERT_TRUE(zk.Restart());
  // The sink moves to a new port: it registers there and the old one dies.
  auto second = startSink(zk.ConnectString(), "sink2");
  ASSERT_TRUE(second->Ready()) << Slurp(second->Err());
  ASSERT_NE(second->Port(), first->Port());
  first->Process().Kill();

  {
    SCOPED_TRACE("ZooKeeper back, the transfer service on its new port");
    EXPECT_TRUE(Eventually([&] { return collectedSince(second->Out(), 0); }, 90s))
        << "collected samples never reached the re-registered sink\n" << report({first.get(), second.get()});
    // Pushes go there too, each answered 200 once the dead instance is forgotten.
    int inARow = 0;
    std::string lastKey;
    EXPECT_TRUE(Eventually(
        [&] {
          auto [a, key] = pushOne("back");
          inARow = a.status == 200 ? inARow + 1 : 0;
          lastKey = key;
          return inARow >= 10;
        },
        60s, 100ms))
        << report({first.get(), second.get()});
    EXPECT_TRUE(Eventually([&] { return testsupport::UploadedKeys(second->Out()).count(lastKey) > 0; }, 10s));
    EXPECT_EQ(Call(cfg.httpPort, "GET", "/api/version").status, 200);
  }

  expectCleanStop(*agent);
}

}  // namespace
}  // namespace faults
