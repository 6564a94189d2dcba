// The agent's own IPv4 address when the configuration gives none: the SSH daemon's ListenAddress,
// else the local end of a TCP connection to one of the ZooKeeper servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::config {

inline constexpr const char* kSshdConfigPath = "/etc/ssh/sshd_config";

// A parsed IP address: 4 bytes, or 16 bytes (IPv4 addresses written as IPv6 keep their IPv4 form
// in the last four bytes after ::ffff:).
using IP = std::vector<uint8_t>;

// Parses a dotted quad or an IPv6 text; nullopt for anything else (a port or a zone included).
std::optional<IP> ParseIP(std::string_view text);

// Whether `IP` is a private IPv4 address (10/8, 172.16/12, 192.168/16); false for loopback and
// link-local addresses and for addresses without an IPv4 form.
bool isPriviteIP(const IP& ip);

// Whether `addr` is a usable private IPv4 address ("0.0.0.0", "::" and "" are not).
bool checkAddr(const std::string& addr);

// The first usable "ListenAddress <addr>" line of the SSH daemon's configuration, and whether one
// was found. An unreadable file is logged and counts as not found.
std::pair<std::string, bool> getSSHAddr(const std::string& path = kSshdConfigPath);

// The host's interface addresses as numeric texts, in the order the kernel lists them.
std::vector<std::string> HostAddresses();

// The agent's own address taken from the local end of a connection to a ZooKeeper server. The
// samples, heartbeats and requests carry it as an IPv4 address: an IPv4 end (also written as
// ::ffff:a.b.c.d) is taken as it is; an IPv6 end gives way to the host's own IPv4 address
// (private first, never loopback or link-local). A host with no IPv4 address beyond loopback
// sends 127.0.0.1 when the end is ::1 (as a ZooKeeper on 127.0.0.1 gives), else the IPv6 end,
// which still names the host; `note` then holds the line that says so.
struct LocalIpChoice {
  enum class From { Dialled, HostIPv4, NoIPv4 };
  std::string ip;
  From from = From::Dialled;
  std::string note;  // empty when taken as dialled
};
LocalIpChoice ChooseLocalIp(const std::string& dialled, const std::vector<std::string>& hostAddrs);

// How InitLocalIp dials; the defaults are the production values. The pause between attempts goes
// through the process clock (common/clock.h), so tests replace the clock rather than these values.
struct LocalIpOptions {
  std::string sshdConfig = kSshdConfigPath;
  int attempts = 10;
  std::chrono::milliseconds pause = std::chrono::seconds(6);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
};

// Opens a TCP connection to `hostport` within `timeout` and returns the local IP of the connection
// (the connection is closed again), or false with an error text such as
// "dial tcp 127.0.0.1:1: connect: connection refused".
bool DialLocalIp(const std::string& hostport, std::chrono::milliseconds timeout, std::string& ip,
                 std::string& err, std::stop_token st = {});

// Chooses the address and stores it in `ip` of the current record; returns it, or "" when no
// address could be found (or `st` asked to stop). With `flag` on the success line goes to the
// standard-error logger, otherwise to the agent's log.
std::string ResolveLocalIp(bool flag, const LocalIpOptions& opt = {}, std::stop_token st = {});

// ResolveLocalIp that ends the process with status 1 when no address can be found (not when it was
// asked to stop). For the start only: a running agent keeps its address (see ReresolveLocalIp).
void InitLocalIp(bool flag, const LocalIpOptions& opt = {}, std::stop_token st = {});

// The re-resolution of a running agent: ResolveLocalIp, and when no address is found the one in
// use stays and the failure is logged. A ZooKeeper outage never ends a running agent. Returns the
// address in use afterwards.
std::string ReresolveLocalIp(const LocalIpOptions& opt = {}, std::stop_token st = {});

}  // namespace agent::config
