// The host list handed to the ZooKeeper C client, on hosts of every address shape. The lookup is
// a model of glibc's getaddrinfo: with AI_ADDRCONFIG a host that has addresses of one family only
// (loopback left out) is asked for that family alone, so a literal of the other family is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <map>
#include <string>
#include <vector>

#include "agent/discovery/zk/zk.h"

namespace zk = agent::discovery::zk;

namespace {

struct Shape {
  const char* name;
  bool v4;  // an IPv4 address beyond 127.0.0.1
  bool v6;  // an IPv6 address beyond ::1
};

bool isV4(const std::string& h) {
  in_addr a;
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}
bool isV6(const std::string& h) {
  in6_addr a;
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

zk::HostLookup modelOf(Shape s) {
  return [s](const std::string& host, const std::string&, bool addrConfig, std::vector<std::string>& out) {
    static const std::map<std::string, std::vector<std::string>> names = {
        {"zk4.example", {"10.0.0.5"}}, {"zk6.example", {"fd00::5"}}, {"zk46.example", {"10.0.0.6", "fd00::6"}}};
    out.clear();
    bool want4 = true, want6 = true;
    if (addrConfig && s.v4 != s.v6) {
      want4 = s.v4;
      want6 = s.v6;
    }
    if (isV4(host) || isV6(host)) {
      if ((isV4(host) && !want4) || (isV6(host) && !want6)) return EAI_ADDRFAMILY;
      out.push_back(host);
      return 0;
    }
    auto it = names.find(host);
    if (it == names.end()) return EAI_NONAME;
    for (const auto& a : it->second)
      if ((isV4(a) && want4) || (isV6(a) && want6)) out.push_back(a);
    return out.empty() ? EAI_NODATA : 0;
  };
}

const Shape kV6Only{"IPv6 only", false, true};
const Shape kV4Only{"IPv4 only", true, false};
const Shape kDual{"dual stack", true, true};
const Shape kLoopOnly{"loopback only", false, false};

}  // namespace

TEST(ZkClientHosts, EveryEntryInAFormTheClientsLookupTakes) {
  struct Case {
    Shape shape;
    const char* connect;
    const char* hosts;  // what the client gets; empty: refused
    const char* error;  // the refusal
  };
  const Case cases[] = {
      // The usual host: passed as written, the default port added, the chroot kept at the end.
      {kDual, "127.0.0.1:2181", "127.0.0.1:2181", ""},
      {kV4Only, "127.0.0.1:2181,zk4.example/app", "127.0.0.1:2181,zk4.example:2181/app", ""},
      {kLoopOnly, "127.0.0.1:2181,[::1]:2182", "127.0.0.1:2181,::1:2182", ""},
      // The client splits at the last colon and takes no brackets.
      {kDual, "[::1]:2181", "::1:2181", ""},
      {kV6Only, "[::1]:2181,[fd00::5]", "::1:2181,fd00::5:2181", ""},
      {kV6Only, "::1:2181", "::1:2181", ""},
      // IPv6 only beyond loopback: an IPv4 address goes as its IPv4-mapped IPv6 form.
      {kV6Only, "127.0.0.1:2181", "::ffff:127.0.0.1:2181", ""},
      {kV6Only, "127.0.0.1:2181,[::1]:2182/app", "::ffff:127.0.0.1:2181,::1:2182/app", ""},
      // Names the flagged lookup takes stay names; one it refuses goes as its addresses.
      {kV6Only, "zk46.example:2181", "zk46.example:2181", ""},
      {kV6Only, "zk4.example:2181", "::ffff:10.0.0.5:2181", ""},
      // Nothing the client could take: the lookup's own reason, naming the host.
      {kV4Only, "[::1]:2181", "", "lookup ::1: Address family for hostname not supported"},
      {kV4Only, "127.0.0.1:2181,zk6.example:2181", "", "lookup zk6.example: No address associated with hostname"},
      {kDual, "nosuch.example:2181", "", "lookup nosuch.example: Name or service not known"},
      // A malformed string is still the invalid connect string.
      {kV6Only, "127.0.0.1:2181,", "", "invalid connect string"},
      {kV6Only, "[::1]:0", "", "invalid connect string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shape.name) + ": " + c.connect);
    std::string hosts = "left over";
    auto st = zk::ClientHosts(c.connect, hosts, modelOf(c.shape));
    if (*c.hosts) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(hosts, c.hosts);
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(hosts, "");
      EXPECT_EQ(zk::IsErrInvalidServers(st), std::string(c.error) == zk::ErrInvalidServers);
    }
  }
}
