#include "agent/host/tcp_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent::host {

namespace {

// Fills the socket id's address words; false when `ip` is not an address of `family`.
bool putAddress(const std::string& ip, int family, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  return inet_pton(family, ip.c_str(), words) == 1;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<TcpSocketInfo> FindTcpSocket(const std::string& localIp, int localPort, const std::string& remoteIp,
                                           int remotePort) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  in6_addr probe{};
  const int family = inet_pton(AF_INET, localIp.c_str(), &probe) == 1 ? AF_INET : AF_INET6;
  if (!putAddress(localIp, family, msg.req.id.idiag_src) || !putAddress(remoteIp, family, msg.req.id.idiag_dst))
    return std::nullopt;
  if (localPort <= 0 || localPort > 65535 || remotePort <= 0 || remotePort > 65535) return std::nullopt;
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No dump: the kernel looks up the one socket with these four values, whatever its state.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(localPort));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(remotePort));
  msg.req.id.idiag_if = 0;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Descriptor nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  timeval tv{1, 0};
  ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // NLMSG_ERROR: ENOENT when no socket has these addresses.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport ||
        std::memcmp(d->id.idiag_src, msg.req.id.idiag_src, sizeof d->id.idiag_src) != 0 ||
        std::memcmp(d->id.idiag_dst, msg.req.id.idiag_dst, sizeof d->id.idiag_dst) != 0)
      continue;
    return TcpSocketInfo{d->idiag_state, static_cast<uid_t>(d->idiag_uid), d->idiag_inode};
  }
  return std::nullopt;
}

std::optional<uid_t> TcpSocketOwner(const std::string& localIp, int localPort, const std::string& remoteIp,
                                    int remotePort) {
  const auto s = FindTcpSocket(localIp, localPort, remoteIp, remotePort);
  if (!s || s->state != TCP_ESTABLISHED || s->inode == 0) return std::nullopt;
  return s->uid;
}

}  // namespace agent::host
