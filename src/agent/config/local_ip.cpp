#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "agent/config/config.h"
#include "agent/config/internal.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/zk_servers.h"
#include "log/logger.h"

namespace agent::config {

namespace {
// Guards gResolvedIp, the last address found here. It is kept apart from the configuration record,
// so it survives a SetConfig that replaces the whole record.
std::mutex gResolvedMu;
std::string gResolvedIp;

void setResolvedIp(const std::string& ip) {
  std::lock_guard lk(gResolvedMu);
  gResolvedIp = ip;
}

// Matches ten zero bytes followed by ff ff, as in ::ffff:10.0.0.5. The size test has to come
// first: a 4-byte address is shorter than the 12 bytes compared.
bool isV4InV6(const IP& ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(prefix, prefix + 12, ip.begin());
}

// The IPv4 form of an address, empty when it has none.
IP to4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (isV4InV6(ip)) return IP(ip.begin() + 12, ip.end());
  return {};
}

std::string ipText4(const IP& v4) {
  return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." + std::to_string(v4[3]);
}

std::string ipText(const sockaddr* sa) {
  // Zero-filled so that a family other than the two below yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string addrText(const sockaddr* sa) {
  // Every family but AF_INET is read as IPv6 here, so pass only those two. IPv6 hosts get brackets
  // to keep the port apart, as in [::1]:2181.
  uint16_t port = sa->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  std::string host = ipText(sa);
  if (sa->sa_family == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Closes the descriptor on every return path of connectOne; -1 means there is nothing to close. Do
// not copy it, as both copies would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One connection attempt to one resolved address. Returns 0 on success, else an errno value
// (ETIMEDOUT for the time limit, ECANCELED when asked to stop).
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, std::string& localIp,
               std::stop_token st) {
  Fd s;
  // Non-blocking, so connect returns at once with EINPROGRESS and the waiting happens in poll,
  // where the deadline and the stop token can be checked.
  s.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (s.fd < 0) return errno;
  if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    for (;;) {
      // Recomputed on each pass, because poll also returns at the end of a slice or on EINTR. The
      // value is cut to whole milliseconds, so less than 1 ms left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      if (st.stop_requested()) return ECANCELED;
      pollfd p{s.fd, POLLOUT, 0};
      // With 250 ms left the waits are 100, 100 and 50 ms, so a stop request is noticed after
      // about 100 ms at most.
      int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));  // short slices: stop-aware
      if (n < 0 && errno != EINTR) return errno;
      if (n > 0) break;
    }
    // Poll reporting an event means that the connect has finished, not that it worked. The
    // outcome, for example ECONNREFUSED, has to be fetched from SO_ERROR.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return errno;
    if (soErr != 0) return soErr;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The socket was not bound, so the kernel picked the source address from its route to the peer;
  // that is the address wanted here.
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
  localIp = ipText(reinterpret_cast<sockaddr*>(&local));
  return 0;
}

// Keeps empty pieces: "a  b" with two spaces gives "a", "" and "b", and an empty string gives one
// empty piece. getSSHAddr relies on this when it counts parts.
std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

}  // namespace

std::string resolvedIp() {
  std::lock_guard lk(gResolvedMu);
  return gResolvedIp;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. The bytes come back
  // in network order, so element 0 is the first octet of a dotted quad.
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&a4);
    return IP(b, b + 4);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&a6);
    return IP(b, b + 16);
  }
  return std::nullopt;
}

bool isPriviteIP(const IP& ip) {
  IP v4 = to4(ip);
  if (!v4.empty()) {
    if (v4[0] == 127) return false;                                      // loopback
    if (v4[0] == 224 && v4[1] == 0 && v4[2] == 0) return false;          // link-local multicast
    if (v4[0] == 169 && v4[1] == 254) return false;                      // link-local unicast
    return v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
  }
  return false;  // IPv6 (loopback and link-local included) has no IPv4 form
}

bool checkAddr(const std::string& addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  auto ip = ParseIP(addr);
  return ip && isPriviteIP(*ip);
}

std::pair<std::string, bool> getSSHAddr(const std::string& path) {
  std::string text, err;
  if (!readWholeFile(path, text, err)) {
    logging::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path, err);
    return {"", false};
  }
  for (std::string line : common::SplitLines(text)) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(' ') - b + 1);
    if (line.rfind("ListenAddress", 0) != 0) continue;
    auto parts = splitAll(line, ' ');
    if (parts.size() == 2 && checkAddr(parts[1])) return {parts[1], true};
  }
  return {"", false};
}

std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    std::string text = ipText(a->ifa_addr);
    if (!text.empty()) out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

LocalIpChoice ChooseLocalIp(const std::string& dialled, const std::vector<std::string>& hostAddrs) {
  LocalIpChoice c;
  auto ip = ParseIP(dialled);
  IP v4 = ip ? to4(*ip) : IP{};
  if (!ip || !v4.empty()) {
    c.ip = v4.empty() ? dialled : ipText4(v4);
    return c;
  }
  std::string privateV4, otherV4;
  for (const auto& h : hostAddrs) {
    auto hip = ParseIP(h);
    IP h4 = hip ? to4(*hip) : IP{};
    if (h4.empty() || h4[0] == 127 || (h4[0] == 169 && h4[1] == 254) || h4[0] == 0) continue;
    if (isPriviteIP(h4)) {
      if (privateV4.empty()) privateV4 = ipText4(h4);
    } else if (otherV4.empty()) {
      otherV4 = ipText4(h4);
    }
  }
  if (!privateV4.empty() || !otherV4.empty()) {
    c.ip = privateV4.empty() ? otherV4 : privateV4;
    c.from = LocalIpChoice::From::HostIPv4;
    c.note = "[config][InitLocalIp] the zk connection's local end " + dialled +
             " is IPv6: ip is the host's IPv4 address " + c.ip;
    return c;
  }
  static const IP kLoop6 = *ParseIP("::1");
  c.ip = *ip == kLoop6 ? "127.0.0.1" : dialled;
  c.from = LocalIpChoice::From::NoIPv4;
  c.note = "[config][InitLocalIp] no IPv4 address on this host beyond loopback (the zk connection's local end is " +
           dialled + "): ip is " + c.ip + "; set \"ip\" in the configuration to send another";
  return c;
}

bool DialLocalIp(const std::string& hostport, std::chrono::milliseconds timeout, std::string& ip,
                 std::string& err, std::stop_token st) {
  if (hostport.empty()) {
    err = "dial tcp: missing address";
    return false;
  }
  std::string host, port;
  // The last colon separates the port, so "[::1]:2181" splits into "[::1]" and "2181". The
  // brackets are then removed because getaddrinfo expects the bare address.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    err = "dial tcp: address " + hostport + ": missing port in address";
    return false;
  }
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to loopback, so ":2181" dials this machine.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : rc == EAI_SERVICE ? "unknown port" : gai_strerror(rc);
    err = "dial tcp: lookup " + (rc == EAI_SERVICE ? "tcp/" + port : host) + ": " + why;
    return false;
  }
  // One deadline, counted from the end of the lookup, covers all resolved addresses: with 10 s, if
  // the first is refused after 3 s, the next has 7 s left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int last = 0;
  std::string lastAddr;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    lastAddr = addrText(ai->ai_addr);
    last = connectOne(ai, deadline, ip, st);
    if (last == 0) break;
    // A spent time limit or a stop request holds for the remaining addresses too. Other errors,
    // such as a refused connection, move on to the next one.
    if (last == ETIMEDOUT || last == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  if (last == 0) return true;
  if (last == ETIMEDOUT) {
    err = "dial tcp " + lastAddr + ": i/o timeout";
  } else if (last == ECANCELED) {
    err = "dial tcp " + lastAddr + ": operation was canceled";
  } else {
    err = "dial tcp " + lastAddr + ": connect: " + common::ErrnoTextLower(last);
  }
  return false;
}

std::string ResolveLocalIp(bool flag, const LocalIpOptions& opt, std::stop_token st) {
  auto store = [](const std::string& ip) {
    setResolvedIp(ip);
    UpdateConfig([&](GlobalConfig& c) { c.Ip = ip; });
  };
  auto [sshAddr, found] = getSSHAddr(opt.sshdConfig);
  if (found) {
    store(sshAddr);
    logging::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", sshAddr);
    return sshAddr;
  }
  // The servers as the ZooKeeper client reads them: 2181 where an entry has no port, the chroot
  // path of the last entry left out.
  common::ZkServers servers;
  if (!common::ParseZkServers(Config()->Zk, servers)) {
    STDERR_LOG("[ERROR][config][InitLocalIp] get local addr failed: invalid zk connect string: " + Config()->Zk);
    return "";
  }
  for (const auto& zk : servers.hostports) {
    for (int i = 0; i < opt.attempts; ++i) {
      if (st.stop_requested()) return "";
      std::string dialled, err;
      if (DialLocalIp(zk, opt.connectTimeout, dialled, err, st)) {
        const LocalIpChoice choice = ChooseLocalIp(dialled, HostAddresses());
        const std::string& ip = choice.ip;
        if (!choice.note.empty()) {
          const bool warn = choice.from == LocalIpChoice::From::NoIPv4;
          if (flag) {
            STDERR_LOG((warn ? "[WARN]" : "[INFO]") + choice.note);
          } else if (warn) {
            logging::WARN(choice.note);
          } else {
            logging::INFO(choice.note);
          }
        }
        if (flag) {
          STDERR_LOG("[INFO][config][InitLocalIp] get local ip success: " + ip);
        } else {
          logging::INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
        }
        store(ip);
        return ip;
      }
      STDERR_LOG("[ERROR][config][InitLocalIp] get local addr failed " + err + " dial count: " + std::to_string(i));
      if (!common::SleepFor(opt.pause, st)) return "";
    }
    STDERR_LOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + zk);
  }
  return "";
}

std::string ReresolveLocalIp(const LocalIpOptions& opt, std::stop_token st) {
  std::string ip = ResolveLocalIp(false, opt, st);
  // After a success this reads back the address that ResolveLocalIp has just stored; after a stop
  // request it returns the current one without logging a failure.
  if (!ip.empty() || st.stop_requested()) return Config()->Ip;
  std::string kept = Config()->Ip;
  STDERR_LOG("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList, keeping " + kept);
  logging::ERROR("[config][InitLocalIp] get local addr failed from all zk in ZkList, keeping", kept);
  return kept;
}

void InitLocalIp(bool flag, const LocalIpOptions& opt, std::stop_token st) {
  // The stop check must come before the fatal call, or a shutdown during start would look like a
  // failed search.
  if (!ResolveLocalIp(flag, opt, st).empty() || st.stop_requested()) return;
  STDERR_FATAL("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList", 1);
}

}  // namespace agent::config
