/*
 * Finds the uid behind a TCP connection by comparing text: both endpoints are written the way the
 * kernel prints them, the table is read whole, and its rows are searched for that pair.
 * TcpSocketOwner runs these steps in order and picks the table by the length of the written
 * address.
 */
#include "agent/host/tcp_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "agent/host/text.h"
#include "common/numbers.h"

namespace agent::host {

std::string TcpTableAddress(const std::string& ip, int port) {
  // The IPv6 form needs 32 address digits, a colon, 4 port digits and the terminator, 38 bytes in
  // all.
  char buf[48];
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(v4.s_addr), static_cast<unsigned>(port));
    return buf;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(v6.s6_addr32[0]),
                  static_cast<unsigned>(v6.s6_addr32[1]), static_cast<unsigned>(v6.s6_addr32[2]),
                  static_cast<unsigned>(v6.s6_addr32[3]), static_cast<unsigned>(port));
    return buf;
  }
  return "";
}

std::optional<uid_t> FindTcpOwner(std::string_view table, std::string_view local, std::string_view remote) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
  std::optional<uid_t> owner;
  std::vector<std::string_view> f;
  ForEachLine(table, [&](std::string_view line) {
    // ForEachLine cannot be stopped from inside, so once an owner is found the remaining lines are
    // passed over here.
    if (owner) return;
    SplitFields(line, f);
    // The uid is the eighth word. The heading line drops out because "local_address" equals no
    // written address.
    if (f.size() < 8 || f[1] != local || f[2] != remote) return;
    uint64_t uid = 0;
    if (common::ParseUint64(f[7], uid) == common::NumErr::None && uid <= UINT32_MAX) owner = static_cast<uid_t>(uid);
  });
  return owner;
}

std::optional<uid_t> TcpSocketOwner(const std::string& localIp, int localPort, const std::string& remoteIp,
                                    int remotePort, const std::string& procNet) {
  const std::string local = TcpTableAddress(localIp, localPort);
  const std::string remote = TcpTableAddress(remoteIp, remotePort);
  if (local.empty() || remote.empty() || local.size() != remote.size()) return std::nullopt;
  // The IPv4 form has 8 + 1 + 4 = 13 characters, the IPv6 form 37; endpoints of mixed families
  // were refused above by their unequal lengths.
  const bool v6 = local.size() > 13;
  std::string table;
  if (!ReadProcFile(procNet + (v6 ? "/tcp6" : "/tcp"), table).ok()) return std::nullopt;
  return FindTcpOwner(table, local, remote);
}

}  // namespace agent::host
