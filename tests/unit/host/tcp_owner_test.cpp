/*
 * Checks how the user who owns a TCP connection is found in the kernel's socket tables. An address
 * and port are first turned into the hexadecimal form of those tables, then a row with that local
 * and remote pair is searched and its uid returned. The first two tests work on text alone; the
 * last asks about a real loopback connection.
 */
#include "agent/host/tcp_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace host = agent::host;

TEST(TcpOwner, AddressesInTheFormOfTheSocketTables) {
  struct Case {
    const char* ip;
    int port;
    const char* want;
  } cases[] = {
      {"127.0.0.1", 8080, "0100007F:1F90"},
      {"10.1.2.3", 1988, "0302010A:07C4"},
      {"::1", 22, "00000000000000000000000001000000:0016"},
      {"::ffff:127.0.0.1", 1, "0000000000000000FFFF00000100007F:0001"},
      {"localhost", 1, ""},
      {"127.0.0.1:80", 1, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host::TcpTableAddress(c.ip, c.port), c.want) << c.ip;
}

TEST(TcpOwner, TheRowWithBothAddressesGivesTheUid) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:07C4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:07C4 0100007F:A2B4 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
      "   2: 0100007F:A2B4 0100007F:07C4 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n"
      "   3: 0100007F:A2B5 0100007F:07C4 01 00000000:00000000 00:00000000 00000000 notanumber   0 4 1 0\n";
  // The client's socket: its local address is the server's remote one, and the other way round.
  EXPECT_EQ(host::FindTcpOwner(table, "0100007F:A2B4", "0100007F:07C4"), std::optional<uid_t>(1000));
  // Seen from the server's end. Uid 0 is a real answer and must stay distinct from nullopt.
  EXPECT_EQ(host::FindTcpOwner(table, "0100007F:07C4", "0100007F:A2B4"), std::optional<uid_t>(0));
  // Row 3 matches, but its uid is not a number.
  EXPECT_EQ(host::FindTcpOwner(table, "0100007F:A2B5", "0100007F:07C4"), std::nullopt);
  EXPECT_EQ(host::FindTcpOwner(table, "0100007F:A2B6", "0100007F:07C4"), std::nullopt);
  EXPECT_EQ(host::FindTcpOwner("", "0100007F:A2B4", "0100007F:07C4"), std::nullopt);
}

TEST(TcpOwner, AConnectedLoopbackSocketBelongsToThisProcesssUser) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog lets connect finish without an accept, so one thread is enough. The port was left
  // 0, so the kernel picks one and getsockname reads it back.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  const int serverPort = ntohs(addr.sin_port);
  const int clientPort = ntohs(local.sin_port);
  EXPECT_EQ(host::TcpSocketOwner("127.0.0.1", clientPort, "127.0.0.1", serverPort), std::optional<uid_t>(::geteuid()));
  // A socket with another peer is not this one.
  EXPECT_EQ(host::TcpSocketOwner("127.0.0.1", clientPort, "127.0.0.1", serverPort + 1), std::nullopt);
  ::close(client);
  ::close(listener);
}
