// The user that owns a TCP socket, from the kernel's socket tables (/proc/net/tcp and tcp6).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace agent::host {

inline constexpr const char* kProcNetDir = "/proc/net";

// An address as the socket tables print it: "0100007F:1F90" for 127.0.0.1:8080 (the address words
// in the host's byte order, the port in hex). Empty when `ip` is not an IPv4 or IPv6 address.
std::string TcpTableAddress(const std::string& ip, int port);

// The uid column of the row whose local and remote addresses are the ones given (in the tables'
// form); nothing when no row matches.
std::optional<uid_t> FindTcpOwner(std::string_view table, std::string_view local, std::string_view remote);

// The owner of the socket bound to local ip:port and connected to remote ip:port, looked up in
// <procNet>/tcp or <procNet>/tcp6 by the address family; nothing when it is not there (closed
// meanwhile, or an address that does not parse).
std::optional<uid_t> TcpSocketOwner(const std::string& localIp, int localPort, const std::string& remoteIp,
                                    int remotePort, const std::string& procNet = kProcNetDir);

}  // namespace agent::host
