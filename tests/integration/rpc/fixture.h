// Shared pieces of the client tests: in-process sinks on loopback, and setters for the configuration
// and the name container.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/rpc/pool.h"
#include "common/clock.h"
#include "server.h"
#include "agent/discovery/container.h"

namespace rpctest {

inline const char* const kUpdate = "/telvar3.Transfer/Update";
inline const char* const kStringUpdate = "/telvar3.Transfer/StringUpdate";
inline const char* const kAlive = "/telvar3.HeartBeater/HeartbeatAlive";
inline const char* const kPlugins = "/telvar3.HeartBeater/MinePlugins";
inline const char* const kKlog = "/telvar3.HeartBeater/KernelLogConf";

// The last colon splits host from port, so "ipv4:bad:1" becomes ip "ipv4:bad" and port 1. Each
// address needs a numeric port after that colon, because std::stoul throws when it finds no
// digits. Both vectors are filled in the same order, so entry i of one belongs to entry i of the
// other.
inline void SetNames(const std::string& shortName, const std::vector<std::string>& addrs) {
  std::vector<std::string> full;
  std::vector<agent::discovery::NameNodeContent> recs;
  for (const auto& a : addrs) {
    auto colon = a.rfind(':');
    agent::discovery::NameNodeContent r;
    r.set_ip(a.substr(0, colon));
    r.set_port(static_cast<uint32_t>(std::stoul(a.substr(colon + 1))));
    full.push_back("/svc/" + shortName + "/" + a);
    recs.push_back(r);
  }
  agent::discovery::nameContainer().SetNameBatch(shortName, full, recs);
}

// The keys are copied out first because ClearConn wants addresses. GetConnNums also lists
// addresses whose idle count is 0, so those with only lent connections are cleared too.
inline void DropAll(agent::rpc::GrpcCache& pool) {
  std::vector<std::string> keys;
  for (const auto& [k, n] : pool.GetConnNums()) keys.push_back(k);
  pool.ClearConn(keys);
}

// Fresh configuration, name container and process pools for every test.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls go to loopback only, never through a proxy from the environment.
    for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      unsetenv(v);
    }
    agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
      // Assigning a whole new GlobalConfig wipes what an earlier test set, such as Transfer.Addr.
      c = agent::config::GlobalConfig{};
      c.Ip = "127.0.0.2";
      c.Transfer.Timeout = 5;
      c.Heartbeat.Timeout = 5;
    });
    for (const char* n : {"transferns", "transfergray", "heartbeatns"}) {
      agent::discovery::nameContainer().SetNameBatch(n, {}, {});
    }
    DropAll(agent::rpc::GGrpcCache());
    DropAll(agent::rpc::HbsGrpcCache());
  }
  void TearDown() override {
    // Needed even where a test resets the clock itself: a failed ASSERT returns early and skips
    // that reset.
    common::SetDefaultClock(nullptr);
    DropAll(agent::rpc::GGrpcCache());
    DropAll(agent::rpc::HbsGrpcCache());
  }

  // Port 0 lets the system choose a free port, so callers must read it from address(). EXPECT is
  // used because ASSERT cannot return from a function with a result.
  std::unique_ptr<sink::SinkServer> StartSink() {
    auto s = std::make_unique<sink::SinkServer>();
    EXPECT_TRUE(s->Start("127.0.0.1:0"));
    return s;
  }
  static void SetTransferAddr(const std::string& a) {
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Transfer.Addr = a; });
  }
};

}  // namespace rpctest
