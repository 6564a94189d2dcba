// Watches after a ZooKeeper restart: every name the agent follows is watched again, however the
// restart went, and its instances are read afresh.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/discovery/discovery.h"
#include "agent/discovery/nameservice.h"
#include "agent/discovery/zk/zk.h"
#include "helpers.h"
#include "support/zk_server.h"

using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

std::vector<std::string> ips(const std::string& shortName) {
  std::vector<agent::discovery::NameNodeContent> all;
  agent::discovery::GetAllInstance(shortName, all);
  std::vector<std::string> out;
  for (auto& r : all) out.push_back(r.ip() + ":" + std::to_string(r.port()));
  return out;
}

// The watches the server holds ("zk_watch_count" of mntr, which counts watches of children as
// well as of data; wchs counts only the latter); -1 when it does not answer.
int totalWatches(const testsupport::ZkServer& zk) {
  const std::string a = zk.FourLetter("mntr");
  const auto at = a.find("zk_watch_count");
  return at == std::string::npos ? -1 : std::stoi(a.substr(at + 15));
}

class WatchRearm : public ::testing::Test {
 protected:
  void TearDown() override {
    agent::discovery::StopWatchers();
    agent::discovery::zk::CloseAll();
  }
};

TEST_F(WatchRearm, EveryNameIsWatchedAgainAfterARestartThatLostTheData) {
  testsupport::ZkServer zk;  // restarted below, so not the shared one
  ASSERT_TRUE(zk.Running());
  const std::string cs = zk.ConnectString();
  const std::vector<std::pair<std::string, std::string>> names = {{"rearm.transfer", "/platform/transfer"},
                                                                  {"rearm.heartbeat", "/platform/heartbeat"}};
  for (const auto& [shortName, path] : names) {
    ASSERT_TRUE(testsupport::PutServiceNode(cs, path, {{"a", "10.0.0.1", 8000}}).ok());
  }
  nstest::LogCapture log;
  for (const auto& [shortName, path] : names) {
    ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs, shortName, path).ok());
  }
  ASSERT_TRUE(Eventually([&] { return totalWatches(zk) == 2; }, nstest::kZkWait)) << zk.FourLetter("mntr");

  // The server comes back without its data: the agent's session is unknown there, and the
  // service nodes appear only once the platform registers its instances again, after the agent
  // found them missing.
  zk.Stop();
  ASSERT_TRUE(zk.Restart(false));
  for (const auto& [shortName, path] : names) {
    ASSERT_TRUE(log.WaitFor("get children " + path + " instance fail", 1, 45s)) << log.Text();
  }
  for (const auto& [shortName, path] : names) {
    ASSERT_TRUE(testsupport::PutServiceNode(cs, path, {{"b", "10.0.0.2", 8001}}).ok());
  }
  for (const auto& [shortName, path] : names) {
    EXPECT_TRUE(Eventually([&, n = shortName] { return ips(n) == std::vector<std::string>{"10.0.0.2:8001"}; },
                           nstest::kZkWait))
        << shortName << " was not read again\n" << log.Text();
  }
  EXPECT_TRUE(Eventually([&] { return totalWatches(zk) == 2; }, nstest::kZkWait)) << zk.FourLetter("mntr");

  // The new watches work: a change is seen without any refresh.
  for (const auto& [shortName, path] : names) {
    ASSERT_TRUE(testsupport::PutServiceNode(cs, path, {{"c", "10.0.0.3", 8002}}).ok());
  }
  for (const auto& [shortName, path] : names) {
    EXPECT_TRUE(Eventually([&, n = shortName] { return ips(n).size() == 2; }, nstest::kZkWait)) << shortName;
  }
  EXPECT_EQ(agent::discovery::WatcherCount(), 2u);
}

TEST_F(WatchRearm, AReconnectWithinTheSessionReadsTheNamesAgain) {
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Running());
  const std::string cs = zk.ConnectString();
  ASSERT_TRUE(testsupport::PutServiceNode(cs, "/platform/transfer", {{"a", "10.0.0.1", 8000}}).ok());
  nstest::LogCapture log;
  ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs, "rearm.kept", "/platform/transfer")
                  .ok());
  ASSERT_TRUE(Eventually([&] { return totalWatches(zk) == 1; }, nstest::kZkWait));

  // A short outage: the session survives on the restarted server (its data kept).
  zk.Stop();
  ASSERT_TRUE(zk.Restart());
  EXPECT_TRUE(log.WaitFor("[nameservice][watch] session of " + cs + " back: /platform/transfer read again"))
      << log.Text();
  EXPECT_TRUE(Eventually([&] { return totalWatches(zk) == 1; }, nstest::kZkWait)) << zk.FourLetter("mntr");
  ASSERT_TRUE(testsupport::PutServiceNode(cs, "/platform/transfer", {{"b", "10.0.0.2", 8001}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("rearm.kept").size() == 2; }, nstest::kZkWait)) << log.Text();
  EXPECT_TRUE(log.WaitFor("cat watcher {EventNodeChildrenChanged"));
}

}  // namespace
