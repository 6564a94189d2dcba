/*
 * Checks how a ZooKeeper connect string is split into host:port entries and a chroot path.
 * Accepted rows compare both results, rejected ones only the return value.
 */
#include <gtest/gtest.h>

#include "common/zk_servers.h"

TEST(ParseZkServers, DefaultPortAndChrootAsTheClientReadsThem) {
  struct Case {
    // An entry without a port gets 2181, brackets keep the colons of an IPv6 address apart from
    // the port, and ports outside 1 to 65535 are refused.
    const char* connect;
    bool ok;
    std::vector<std::string> hostports;
    const char* chroot;
  } cases[] = {
      {"10.0.0.1:2182", true, {"10.0.0.1:2182"}, ""},
      {"zk1,zk2:3000", true, {"zk1:2181", "zk2:3000"}, ""},
      {"zk1:1,zk2/app/agents", true, {"zk1:1", "zk2:2181"}, "/app/agents"},
      {"zk1:2181/", true, {"zk1:2181"}, "/"},
      {"[::1]:2183,[::1]", true, {"[::1]:2183", "[::1]:2181"}, ""},
      {"", false, {}, ""},
      {"zk1,", false, {}, ""},
      {":2181", false, {}, ""},
      {"zk1:", false, {}, ""},
      {"zk1:0", false, {}, ""},
      {"zk1:65536", false, {}, ""},
      {"zk1:21a", false, {}, ""},
      {"zk1/a,zk2", false, {}, ""},  // a chroot only on the last entry
  };
  for (const auto& tc : cases) {
    // A fresh result for each row, so nothing carries over from the row before.
    common::ZkServers got;
    EXPECT_EQ(common::ParseZkServers(tc.connect, got), tc.ok) << tc.connect;
    if (!tc.ok) continue;
    EXPECT_EQ(got.hostports, tc.hostports) << tc.connect;
    EXPECT_EQ(got.chroot, tc.chroot) << tc.connect;
  }
}
