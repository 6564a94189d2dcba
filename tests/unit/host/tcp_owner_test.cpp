#include "agent/host/tcp_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/eventually.h"

namespace host = agent::host;
using namespace std::chrono_literals;

namespace {

// A loopback connection: the client's socket and the one the listener accepted.
struct Connection {
  int listener = -1, client = -1, server = -1;
  int serverPort = 0, clientPort = 0;

  Connection() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_in local{};
    len = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    serverPort = ntohs(addr.sin_port);
    clientPort = ntohs(local.sin_port);
  }
  ~Connection() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
  void closeClient() {
    ::close(client);
    client = -1;
  }
  void closeServer() {
    ::close(server);
    server = -1;
  }
  // The client's socket as the server sees it: its peer's address.
  std::optional<host::TcpSocketInfo> clientSocket() const {
    return host::FindTcpSocket("127.0.0.1", clientPort, "127.0.0.1", serverPort);
  }
  std::optional<uid_t> clientOwner() const {
    return host::TcpSocketOwner("127.0.0.1", clientPort, "127.0.0.1", serverPort);
  }
};

}  // namespace

TEST(TcpOwner, ALiveLoopbackSocketBelongsToWhoOpenedIt) {
  Connection c;
  ASSERT_GT(c.server, 0);
  EXPECT_EQ(c.clientOwner(), std::optional<uid_t>(::geteuid()));
  auto s = c.clientSocket();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, TCP_ESTABLISHED);
  EXPECT_NE(s->inode, 0u);
  // A socket with another peer is not this one; neither is an address that does not parse.
  EXPECT_EQ(host::TcpSocketOwner("127.0.0.1", c.clientPort, "127.0.0.1", c.serverPort + 1), std::nullopt);
  EXPECT_EQ(host::TcpSocketOwner("localhost", c.clientPort, "127.0.0.1", c.serverPort), std::nullopt);
  EXPECT_EQ(host::TcpSocketOwner("127.0.0.1", 0, "127.0.0.1", c.serverPort), std::nullopt);
}

// The kernel keeps a closed socket for a while with no one's uid (it prints 0): such a socket
// names no owner, whatever its state.
TEST(TcpOwner, ASocketNoLongerOpenOrNoLongerEstablishedIsNobodys) {
  {
    Connection c;  // half closed: the client still holds it, but sends nothing more
    ASSERT_GT(c.server, 0);
    ::shutdown(c.client, SHUT_WR);
    ASSERT_TRUE(testsupport::Eventually([&] { return c.clientSocket() && c.clientSocket()->state == TCP_FIN_WAIT2; }));
    EXPECT_EQ(c.clientOwner(), std::nullopt);
  }
  {
    Connection c;  // closed by the client: an orphan in FIN_WAIT2
    ASSERT_GT(c.server, 0);
    c.closeClient();
    ASSERT_TRUE(testsupport::Eventually([&] { return c.clientSocket() && c.clientSocket()->state == TCP_FIN_WAIT2; }));
    EXPECT_EQ(c.clientSocket()->inode, 0u);
    EXPECT_EQ(c.clientOwner(), std::nullopt);
    c.closeServer();  // then both: the client's side in TIME_WAIT
    ASSERT_TRUE(testsupport::Eventually([&] { return c.clientSocket() && c.clientSocket()->state == TCP_TIME_WAIT; }));
    EXPECT_EQ(c.clientOwner(), std::nullopt);
  }
}
