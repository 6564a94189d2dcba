// Connecting to a ZooKeeper server named by a bracketed IPv6 address, as the connect string
// writes one. The host's shape decides whether the client's lookup can take ::1 at all; either
// way the answer is a session or the lookup's own reason, never an invalid connect string.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/discovery/zk/zk.h"
#include "support/zk_server.h"
#include "helpers.h"

namespace zk = agent::discovery::zk;

namespace {

// Whether this host has ::1 (IPv6 may be switched off).
bool haveLoopback6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(ZkConnect, ABracketedIPv6ServerIsDialledOrRefusedWithTheLookupsReason) {
  if (!haveLoopback6()) GTEST_SKIP() << "no ::1 on this host";
  testsupport::ZkServer server(0, "::1");
  ASSERT_TRUE(server.Running());
  const std::string cs = server.ConnectString();
  ASSERT_EQ(cs.rfind("[::1]:", 0), 0u) << cs;
  nstest::LogCapture log;

  std::vector<std::string> found;
  const bool lookupTakesIt = zk::SystemLookup("::1", "2181", true, found) == 0;
  zk::ZkConnPtr conn;
  auto st = zk::initZkConn(cs, conn);
  if (lookupTakesIt) {
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(conn->HasSession());
    EXPECT_EQ(conn->Server().rfind("[::1]:", 0), 0u) << conn->Server();
    conn->Close();
  } else {
    // A host with IPv4 addresses only beyond loopback: the client could never take ::1.
    EXPECT_EQ(st.message().rfind("lookup ::1: ", 0), 0u) << st.message();
    EXPECT_TRUE(log.WaitFor("Connect zk servers [" + cs + "] failed:lookup ::1: "));
  }
  EXPECT_FALSE(zk::IsErrInvalidServers(st)) << st.message();
}
