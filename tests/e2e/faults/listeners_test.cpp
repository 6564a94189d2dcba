// The HTTP API's listeners: the network loop's one thread accepts for all of them and waits on every
// connection; no connection has a thread of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/zk_server.h"

namespace faults {
namespace {

using testsupport::RawConnection;

// Clients that connect and send nothing, on the loopback and the host-address listeners, keep
// neither from answering; the agent has one network thread ("net") for both and none per listener
// or per open connection, and stops cleanly with the connections open.
TEST_F(AgentFaults, OneThreadAcceptsForEveryListener) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto c = config(zk.ConnectString());
  c.ip = "127.0.0.2";
  auto agent = startAgent(c);
  ASSERT_TRUE(apiUp(c.httpPort)) << report();

  const std::string hosts[] = {"127.0.0.1", c.ip};
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (const auto& host : hosts) {
    silent.push_back(std::make_unique<RawConnection>(host, c.httpPort));
    ASSERT_TRUE(silent.back()->connected()) << host;
  }
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    RawConnection conn(host, c.httpPort);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send("GET /api/version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  }
  const auto names = testsupport::ThreadNames(agent->Pid());
  const std::string all = testsupport::JoinNames(names);
  EXPECT_EQ(names.count("net"), 1u) << all;
  EXPECT_EQ(names.count("http.host"), 0u) << all;
  EXPECT_EQ(names.count("http.baremetal"), 0u) << all;
  EXPECT_EQ(names.count("http.conn"), 0u) << all;
  // More silent clients add no thread.
  for (int i = 0; i < 50; ++i) {
    silent.push_back(std::make_unique<RawConnection>(hosts[i % 2], c.httpPort));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  std::this_thread::sleep_for(500ms);
  const auto more = testsupport::ThreadNames(agent->Pid());
  EXPECT_LT(more.size(), names.size() + 5) << testsupport::JoinNames(more);
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace faults
