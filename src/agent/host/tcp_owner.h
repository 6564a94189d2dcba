// The user that opened a TCP socket, asked of the kernel's socket diagnostics (sock_diag over
// netlink) by the connection's exact addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace agent::host {

// What the kernel tells of one TCP socket.
struct TcpSocketInfo {
  int state = 0;       // TCP_ESTABLISHED, TCP_FIN_WAIT2, TCP_TIME_WAIT, ... (netinet/tcp.h)
  uid_t uid = 0;       // who opened the socket (0 for a socket no longer open: TIME_WAIT, orphans)
  uint64_t inode = 0;  // its inode; 0 once no descriptor holds it
};

// The socket bound to local ip:port and connected to remote ip:port, found by those four values
// alone; nothing when the kernel knows none (or an address does not parse, or netlink fails).
std::optional<TcpSocketInfo> FindTcpSocket(const std::string& localIp, int localPort, const std::string& remoteIp,
                                           int remotePort);

// The owner of that socket while the connection is live: established and held open by a
// descriptor. A socket closed meanwhile (an orphan in FIN_WAIT, TIME_WAIT), half closed or gone
// is nobody's: nothing.
std::optional<uid_t> TcpSocketOwner(const std::string& localIp, int localPort, const std::string& remoteIp,
                                    int remotePort);

}  // namespace agent::host
