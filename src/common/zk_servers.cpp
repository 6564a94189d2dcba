#include "common/zk_servers.h"

namespace common {

bool ParseZkServers(const std::string& connect, ZkServers& out) {
  out = {};
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t comma = connect.find(',', start);
    entries.push_back(connect.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto& last = entries.back();
  if (auto slash = last.find('/'); slash != std::string::npos) {
    out.chroot = last.substr(slash);
    last.resize(slash);
  }
  for (std::string host : entries) {
    std::string port = kZkDefaultPort;
    // A colon inside brackets belongs to an IPv6 host, not to the port.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = host.substr(colon + 1);
      host.resize(colon);
    }
    // A slash left in a host is a chroot on an entry other than the last.
    if (host.empty() || host.find('/') != std::string::npos || port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    int p = std::stoi(port);
    if (p < 1 || p > 65535) return false;
    out.hostports.push_back(host + ":" + port);
  }
  return true;
}

}  // namespace common
