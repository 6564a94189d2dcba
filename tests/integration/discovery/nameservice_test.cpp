#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "agent/config/config.h"
#include "agent/discovery/discovery.h"
#include "common/scheduler.h"
#include "helpers.h"
#include "support/stepping_clock.h"
#include "support/zk_server.h"
#include "agent/discovery/nameservice.h"
#include "agent/discovery/zk/zk.h"

using namespace std::chrono_literals;
using agent::discovery::NameNodeContent;
using testsupport::Eventually;
using testsupport::ServiceChild;
using testsupport::SteppingClock;

namespace {

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().Running());
    // A session with a server that serves may still take seconds on a loaded machine: what must
    // connect is given the tests' ZooKeeper wait (tests of an unreachable ensemble set their own).
    agent::discovery::zk::SetConnectWait(nstest::kZkWait);
    cs_ = server().ConnectString();
    root_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    agent::discovery::StopNameService();
    agent::discovery::StopWatchers();
    agent::discovery::zk::CloseAll();
    common::SetDefaultClock(nullptr);
    agent::discovery::zk::SetConnectWait(4000ms);
    agent::config::SetConfig(std::make_shared<agent::config::GlobalConfig>());
  }
  static testsupport::ZkServer& server() { return testsupport::ZkServer::Shared(); }
  std::string path(const std::string& rel) const { return root_ + rel; }

  // A connection of the test's own, outside the pool.
  agent::discovery::zk::ZkConnPtr ownConn() {
    agent::discovery::zk::ZkConnPtr c;
    auto st = agent::discovery::zk::initZkConn(cs_, c);
    EXPECT_TRUE(st.ok()) << st.message();
    return c;
  }
  static std::vector<std::string> ips(const std::string& shortName) {
    std::vector<NameNodeContent> all;
    agent::discovery::GetAllInstance(shortName, all);
    std::vector<std::string> out;
    for (auto& r : all) out.push_back(r.ip() + ":" + std::to_string(r.port()));
    return out;
  }

  std::string cs_;
  std::string root_;
};

TEST_F(NameServiceTest, FetchFindsEveryInstanceInChildOrder) {
  std::string svc = path("/svc");
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"a", "10.0.0.1", 8000}, {"b", "10.0.0.2", 8000}}).ok());

  ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, "fetch_svc", svc).ok());

  auto conn = ownConn();
  std::vector<std::string> children;
  ASSERT_TRUE(conn->ListChildren(svc, children).ok());
  std::vector<std::string> wantFull, wantAddr;
  for (auto& c : children) {
    wantFull.push_back(svc + "/" + c);
    wantAddr.push_back(c == "a" ? "10.0.0.1:8000" : "10.0.0.2:8000");
  }
  EXPECT_EQ(agent::discovery::nameContainer().FullNames("fetch_svc"), wantFull);
  EXPECT_EQ(ips("fetch_svc"), wantAddr);

  std::set<std::string> picked;
  for (int i = 0; i < 200; ++i) {
    auto inst = agent::discovery::GetInstance("fetch_svc");
    ASSERT_TRUE(inst.has_value());
    picked.insert(inst->first);
    EXPECT_EQ(inst->second, 8000);
  }
  EXPECT_EQ(picked, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));

  // Without a watch the same instances are read.
  ASSERT_TRUE(agent::discovery::FetchZkListName(agent::discovery::nameContainer(), cs_, "list_svc", svc).ok());
  EXPECT_EQ(ips("list_svc"), wantAddr);

  // A missing service node is an error and leaves the earlier list in place.
  EXPECT_FALSE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, "fetch_svc", path("/none")).ok());
  EXPECT_FALSE(agent::discovery::FetchZkListName(agent::discovery::nameContainer(), cs_, "list_svc", path("/none")).ok());
  EXPECT_EQ(ips("fetch_svc"), wantAddr);
  EXPECT_EQ(ips("list_svc"), wantAddr);

  // A service node without children empties the list.
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/empty"), {}).ok());
  ASSERT_TRUE(agent::discovery::FetchZkListName(agent::discovery::nameContainer(), cs_, "list_svc", path("/empty")).ok());
  std::vector<NameNodeContent> none;
  EXPECT_EQ(agent::discovery::GetAllInstance("list_svc", none).message(), "shortname length to zk node empty");
}

TEST_F(NameServiceTest, UndecodableChildrenAreSkippedWithALogLine) {
  std::string svc = path("/svc");
  // Besides records that do not decode, one that names no host and port: gRPC would dial a local
  // socket for it.
  ASSERT_TRUE(
      testsupport::PutServiceNode(cs_, svc, {{"a", "10.0.0.1", 8000}, {"e", "unix:/run/elsewhere.sock", 80}}).ok());
  ASSERT_TRUE(testsupport::PutNode(cs_, svc + "/c", "definitely not a record").ok());
  ASSERT_TRUE(testsupport::PutNode(cs_, svc + "/d", "").ok());

  struct Case {
    const char* shortName;
    std::function<common::Status()> fetch;
    std::function<std::string(const std::string& child)> line;
  } cases[] = {
      {"undecodable_watch",
       [&] { return agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, "undecodable_watch", svc); },
       [&](const std::string& child) { return "parse name node[" + svc + "/" + child + "]'s content fail:"; }},
      {"undecodable_list",
       [&] { return agent::discovery::FetchZkListName(agent::discovery::nameContainer(), cs_, "undecodable_list", svc); },
       [&](const std::string& child) {
         return "[name_container][FetchZkName] parse name node content error, fullNode=" + svc + "/" + child + ", err=";
       }},
  };
  for (auto& c : cases) {
    nstest::LogCapture log;
    ASSERT_TRUE(c.fetch().ok()) << c.shortName;
    EXPECT_TRUE(log.WaitFor(c.line("c"))) << c.shortName << "\n" << log.Text();
    EXPECT_TRUE(log.WaitFor(c.line("d"))) << c.shortName;
    EXPECT_TRUE(log.WaitFor(c.line("e") + "instance address \"unix:/run/elsewhere.sock\" is not")) << c.shortName;
    EXPECT_EQ(log.Count(c.line("c")), 1u) << c.shortName;
    EXPECT_EQ(ips(c.shortName), std::vector<std::string>{"10.0.0.1:8000"}) << c.shortName;
  }
}

TEST_F(NameServiceTest, WatchSeesChildrenAddedAndRemoved) {
  // No refresh can run: nothing here advances time.
  common::SetDefaultClock(std::make_shared<SteppingClock>(1700000000, SteppingClock::Manual));
  std::string svc = path("/svc");
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"a", "10.0.0.1", 8000}}).ok());
  nstest::LogCapture log;
  ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, "watched", svc).ok());
  EXPECT_EQ(agent::discovery::WatcherCount(), 1u);

  ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"b", "10.0.0.2", 8001}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("watched").size() == 2; }, nstest::kZkWait)) << log.Text();
  EXPECT_TRUE(log.WaitFor("cat watcher {EventNodeChildrenChanged StateHasSession " + svc + " <nil> " + cs_ + "}"))
      << log.Text();

  ASSERT_TRUE(testsupport::DeleteTree(cs_, svc + "/a").ok());
  EXPECT_TRUE(Eventually([&] { return ips("watched") == std::vector<std::string>{"10.0.0.2:8001"}; }, nstest::kZkWait));
  EXPECT_TRUE(log.WaitFor("cat watcher", 2));
  // Still one chain for the name, and it re-armed each time.
  EXPECT_EQ(agent::discovery::WatcherCount(), 1u);

  // Fetching the same name again replaces its chain rather than adding one.
  ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, "watched", svc).ok());
  EXPECT_EQ(agent::discovery::WatcherCount(), 1u);
}

// When no instance of a name is left, the watch empties the name (no refresh runs: the clock stands
// still), whether the last child went or the children left hold no record; the chain goes on and
// sees the next instance arrive.
TEST_F(NameServiceTest, WatchEmptiesTheNameWhenNoInstanceIsLeft) {
  common::SetDefaultClock(std::make_shared<SteppingClock>(1700000000, SteppingClock::Manual));
  struct Case {
    const char* shortName;
    bool undecodableStays;  // a child without a record outlives the last instance
  } cases[] = {{"last_child_deleted", false}, {"no_record_left", true}};
  size_t chains = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortName);
    const std::string svc = path(std::string("/") + c.shortName);
    ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"a", "10.0.0.1", 8000}}).ok());
    if (c.undecodableStays) ASSERT_TRUE(testsupport::PutNode(cs_, svc + "/c", "definitely not a record").ok());
    ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, c.shortName, svc).ok());
    ASSERT_EQ(ips(c.shortName), std::vector<std::string>{"10.0.0.1:8000"});
    EXPECT_EQ(agent::discovery::WatcherCount(), ++chains);

    ASSERT_TRUE(testsupport::DeleteTree(cs_, svc + "/a").ok());
    EXPECT_TRUE(Eventually([&] { return ips(c.shortName).empty(); }, nstest::kZkWait)) << ips(c.shortName).size();
    EXPECT_FALSE(agent::discovery::GetInstance(c.shortName).has_value());

    ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"b", "10.0.0.2", 8001}}).ok());
    EXPECT_TRUE(Eventually([&] { return ips(c.shortName) == std::vector<std::string>{"10.0.0.2:8001"}; },
                           nstest::kZkWait));
    EXPECT_EQ(agent::discovery::WatcherCount(), chains);
  }
}

TEST_F(NameServiceTest, WatchChainSurvivesALostConnection) {
  common::SetDefaultClock(std::make_shared<SteppingClock>());
  std::string svc = path("/svc");
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"a", "10.0.0.1", 8000}}).ok());
  nstest::LogCapture log;
  ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs_, "relost", svc).ok());

  // Closing the pooled connection drops its watches; the chain connects again, re-reads and
  // re-arms, so changes before and after its return are both seen.
  agent::discovery::zk::CloseAll();
  EXPECT_TRUE(log.WaitFor("cat watcher {EventNotWatching StateDisconnected")) << log.Text();
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"b", "10.0.0.2", 8001}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("relost").size() == 2; }, nstest::kZkWait)) << log.Text();
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, svc, {{"c", "10.0.0.3", 8002}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("relost").size() == 3; }, nstest::kZkWait)) << log.Text();
  EXPECT_EQ(agent::discovery::WatcherCount(), 1u);
}

TEST_F(NameServiceTest, WatchOutlivesAServerRestart) {
  common::SetDefaultClock(std::make_shared<SteppingClock>());
  testsupport::ZkServer own;  // restarted below, so not the shared one
  ASSERT_TRUE(own.Running());
  std::string cs = own.ConnectString();
  ASSERT_TRUE(testsupport::PutServiceNode(cs, "/svc", {{"a", "10.0.0.1", 8000}}).ok());
  ASSERT_TRUE(agent::discovery::FetchZkName(agent::discovery::nameContainer(), cs, "restarted", "/svc").ok());

  // While the server is away the client reports connection changes to the watch; they are not
  // changes of the children and must neither end the chain nor empty the list.
  own.Stop();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : agent::discovery::zk::PooledConnections())
      if (p.connStr == cs) return !p.hasSession;
    return true;
  }, nstest::kZkWait)) << "the client saw the server go";
  EXPECT_EQ(ips("restarted"), std::vector<std::string>{"10.0.0.1:8000"});
  ASSERT_TRUE(own.Restart());
  ASSERT_TRUE(testsupport::PutServiceNode(cs, "/svc", {{"b", "10.0.0.2", 8001}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("restarted").size() == 2; }, nstest::kZkWait));
  ASSERT_TRUE(testsupport::PutServiceNode(cs, "/svc", {{"c", "10.0.0.3", 8002}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("restarted").size() == 3; }, nstest::kZkWait));
  EXPECT_EQ(agent::discovery::WatcherCount(), 1u);
  agent::discovery::StopWatchers();
  agent::discovery::zk::CloseAll();
}

TEST_F(NameServiceTest, NodeOperations) {
  agent::discovery::zk::ZkConnPtr conn;
  ASSERT_TRUE(agent::discovery::zk::GetZkInstance(cs_, conn).ok());
  std::string created;
  std::string data;
  bool exists = false;
  agent::discovery::zk::Stat stat;
  std::vector<std::string> children;
  agent::discovery::zk::Watch w;

  struct Case {
    const char* op;
    common::Status st;
  } invalid[] = {
      {"CreateNode empty", conn->CreateNode("", "x", created)},
      {"CreateNode without slash", conn->CreateNode("noslash", "x", created)},
      {"SetNode", conn->SetNode("", "x")},
      {"GetNode", conn->GetNode("", data)},
      {"DeleteNode", conn->DeleteNode("")},
      {"ListChildren", conn->ListChildren("", children)},
      {"NodeExists", conn->NodeExists("", exists, stat)},
  };
  for (auto& c : invalid) EXPECT_EQ(c.st.message(), "Invalid Path") << c.op;

  // Parents are made persistent without data, the leaf ephemeral with the data.
  ASSERT_TRUE(testsupport::PutNode(cs_, path("/a"), "").ok());
  std::string leaf = path("/a/b/c");
  ASSERT_TRUE(conn->CreateNode(leaf, "payload", created).ok());
  EXPECT_EQ(created, leaf);
  ASSERT_TRUE(conn->NodeExists(path("/a/b"), exists, stat).ok());
  EXPECT_TRUE(exists);
  EXPECT_EQ(stat.ephemeralOwner, 0);
  EXPECT_EQ(stat.dataLength, 0);
  ASSERT_TRUE(conn->NodeExists(leaf, exists, stat).ok());
  EXPECT_EQ(stat.ephemeralOwner, conn->SessionId());
  ASSERT_TRUE(conn->GetNode(leaf, data).ok());
  EXPECT_EQ(data, "payload");
  EXPECT_EQ(conn->CreateNode(leaf, "again", created).message(), "[" + leaf + "]  exists");

  // A data watch fires on SetNode.
  ASSERT_TRUE(conn->GetZNodeWatcher(leaf, data, stat, w).ok());
  ASSERT_TRUE(conn->SetNode(leaf, "changed").ok());
  auto ev = w.WaitFor(10s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, agent::discovery::zk::EventType::NodeDataChanged);
  EXPECT_EQ(ev->path, leaf);
  ASSERT_TRUE(conn->GetNode(leaf, data).ok());
  EXPECT_EQ(data, "changed");

  std::string missing = path("/x");
  EXPECT_EQ(conn->DeleteNode(missing).message(), "path [\"" + missing + "\"] doesn't exist");
  EXPECT_EQ(conn->SetNode(missing, "d").message(), "node [" + missing + "] dosen't exist,can't be setted");
  EXPECT_FALSE(conn->GetNode(missing, data).ok());

  ASSERT_TRUE(conn->DeleteNode(leaf).ok());
  ASSERT_TRUE(conn->NodeExists(leaf, exists, stat).ok());
  EXPECT_FALSE(exists);

  // Ephemeral nodes end with their session; later calls on the closed connection fail cleanly.
  ASSERT_TRUE(conn->CreateNode(leaf, "p", created).ok());
  agent::discovery::zk::CloseAll();
  EXPECT_TRUE(agent::discovery::zk::IsConnectionClosed(conn->GetNode(leaf, data)));
  auto own = ownConn();
  ASSERT_TRUE(own->NodeExists(leaf, exists, stat).ok());
  EXPECT_FALSE(exists);
}

TEST_F(NameServiceTest, RegisterInstanceIsFoundAndReplacesStaleNodes) {
  std::string svc = path("/platform/transfer");
  std::string created;
  ASSERT_TRUE(agent::discovery::zk::RegisterInstance(cs_, svc, "127.0.0.5", 7000, &created).ok());
  EXPECT_EQ(created, svc + "/127.0.0.5:7000");
  // Registering again from the same process is harmless.
  ASSERT_TRUE(agent::discovery::zk::RegisterInstance(cs_, svc, "127.0.0.5", 7000).ok());

  ASSERT_TRUE(agent::discovery::FetchZkListName(agent::discovery::nameContainer(), cs_, "registered", svc).ok());
  EXPECT_EQ(ips("registered"), std::vector<std::string>{"127.0.0.5:7000"});

  // A node left by another session for the same address is taken over.
  std::string other = svc + "/127.0.0.6:7001";
  auto stale = ownConn();
  std::string made;
  ASSERT_TRUE(stale->CreateNode(other, testsupport::EncodeNameNode("127.0.0.6", 1), made).ok());
  ASSERT_TRUE(agent::discovery::zk::RegisterInstance(cs_, svc, "127.0.0.6", 7001).ok());
  agent::discovery::zk::ZkConnPtr pooled;
  ASSERT_TRUE(agent::discovery::zk::GetZkInstance(cs_, pooled).ok());
  bool exists = false;
  agent::discovery::zk::Stat stat;
  ASSERT_TRUE(pooled->NodeExists(other, exists, stat).ok());
  EXPECT_EQ(stat.ephemeralOwner, pooled->SessionId());
  ASSERT_TRUE(agent::discovery::FetchZkListName(agent::discovery::nameContainer(), cs_, "registered", svc).ok());
  auto got = ips("registered");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"127.0.0.5:7000", "127.0.0.6:7001"}));
}

TEST_F(NameServiceTest, UnreachableZooKeeperGivesErrConnectWithinTheBound) {
  agent::discovery::zk::SetConnectWait(1s);
  int port = testsupport::FreeLoopbackPort();
  std::string dead = "127.0.0.1:" + std::to_string(port);
  nstest::LogCapture log;

  auto t0 = std::chrono::steady_clock::now();
  agent::discovery::zk::ZkConnPtr conn;
  auto st = agent::discovery::zk::GetZkInstance(dead, conn);
  EXPECT_TRUE(agent::discovery::zk::IsErrConnect(st)) << st.message();
  EXPECT_EQ(conn, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // bounded, not waiting for ever
  EXPECT_TRUE(log.WaitFor("Connect zk Servers [" + dead + "] failed:can not connect remote servers"));

  // Two servers separated by a comma are one list of two entries.
  std::string two = dead + ",127.0.0.2:" + std::to_string(port);
  EXPECT_TRUE(agent::discovery::zk::IsErrConnect(agent::discovery::zk::GetZkInstance(two, conn)));
  EXPECT_TRUE(log.WaitFor("Connect zk Servers [" + dead + " 127.0.0.2:" + std::to_string(port) + "] failed:"));

  // An empty connect string never tries.
  EXPECT_TRUE(agent::discovery::zk::IsErrInvalidServers(agent::discovery::zk::GetZkInstance("", conn)));
  EXPECT_TRUE(log.WaitFor("Connect zk server failed:invalid connect string"));
}

TEST_F(NameServiceTest, AgentRegistersGrayOnlyWhenConfigured) {
  common::SetDefaultClock(std::make_shared<SteppingClock>(1700000000, SteppingClock::Manual));
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/hb"), {{"h", "10.1.0.1", 6000}}).ok());
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/tr"), {{"t", "10.2.0.1", 7000}}).ok());
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/gray"), {{"g", "10.3.0.1", 7001}}).ok());

  struct Case {
    std::string gray;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"", {{"heartbeatns", path("/hb")}, {"transferns", path("/tr")}}},
      {path("/gray"), {{"heartbeatns", path("/hb")}, {"transferns", path("/tr")}, {"transfergray", path("/gray")}}},
  };
  for (auto& c : cases) {
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) {
      g.Zk = cs_;
      g.Heartbeat.Ns = path("/hb");
      g.Transfer.Ns = path("/tr");
      g.Transfer.Gray = c.gray;
    });
    agent::discovery::InitNameService(common::Background());
    EXPECT_EQ(agent::discovery::RegisteredNames(), c.want);
    EXPECT_EQ(ips("heartbeatns"), std::vector<std::string>{"10.1.0.1:6000"});
    EXPECT_EQ(ips("transferns"), std::vector<std::string>{"10.2.0.1:7000"});
    if (c.gray.empty()) {
      EXPECT_FALSE(agent::discovery::GetInstance("transfergray").has_value());
      std::vector<NameNodeContent> none;
      EXPECT_EQ(agent::discovery::GetAllInstance("transfergray", none).message(), "shortname to zk node empty");
    } else {
      EXPECT_EQ(ips("transfergray"), std::vector<std::string>{"10.3.0.1:7001"});
    }
    agent::discovery::StopNameService();
  }
}

// Stops the name service before a test's own scheduler goes away.
struct StopNamesFirst {
  ~StopNamesFirst() { agent::discovery::StopNameService(); }
};

TEST_F(NameServiceTest, AgentSeesChangesByWatchAndRefreshesWithCurrentZk) {
  auto clock = std::make_shared<SteppingClock>(1700000000, SteppingClock::Manual);
  common::SetDefaultClock(clock);
  common::Scheduler sched({.clock = clock.get()});
  StopNamesFirst stopNames;
  // Two views of the same server through a chroot: switching `zk` at run time switches view.
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/a/svc"), {{"x", "10.0.0.1", 1}}).ok());
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/b/svc"), {{"y", "10.0.0.2", 2}}).ok());
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) {
    g.Zk = cs_ + path("/a");
    g.Heartbeat.Ns = "/svc";
    g.Transfer.Ns = "/svc";
  });
  agent::discovery::InitNameService(sched);
  EXPECT_EQ(ips("transferns"), std::vector<std::string>{"10.0.0.1:1"});
  ASSERT_TRUE(clock->Settle(sched, nstest::kZkWait));  // the refresh task waits for its 300 s

  // A new instance is seen through the watch; time has not moved, so no refresh ran.
  ASSERT_TRUE(testsupport::PutServiceNode(cs_, path("/a/svc"), {{"z", "10.0.0.3", 3}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("transferns").size() == 2 && ips("heartbeatns").size() == 2; },
                         nstest::kZkWait));

  agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) { g.Zk = cs_ + path("/b"); });
  clock->Advance(std::chrono::seconds(agent::discovery::kRefreshSeconds));
  EXPECT_TRUE(Eventually([&] {
    return ips("transferns") == std::vector<std::string>{"10.0.0.2:2"} &&
           ips("heartbeatns") == std::vector<std::string>{"10.0.0.2:2"};
  }, nstest::kZkWait));
  // The run has ended and the task sleeps again for the next period.
  EXPECT_TRUE(clock->Settle(sched, nstest::kZkWait));
}

TEST_F(NameServiceTest, AgentStartsWithoutZooKeeperAndCatchesUpWhenItArrives) {
  agent::discovery::zk::SetConnectWait(1s);
  auto clock = std::make_shared<SteppingClock>(1700000000, SteppingClock::Manual);
  common::SetDefaultClock(clock);
  common::Scheduler sched({.clock = clock.get()});
  StopNamesFirst stopNames;
  testsupport::PortReservation reserved;  // refused until the server comes, and nobody else's
  const int port = reserved.Port();
  std::string late = "127.0.0.1:" + std::to_string(port);
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) {
    g.Zk = late;
    g.Heartbeat.Ns = "/late/hb";
    g.Transfer.Ns = "/late/tr";
  });
  nstest::LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  agent::discovery::InitNameService(sched);
  // One bounded wait for the whole start, not one per name.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(log.Count("[update_names]fetch node name error:  can not connect remote servers"), 2u) << log.Text();
  EXPECT_EQ(log.Count("Connect zk Servers [" + late + "] failed:"), 1u);
  EXPECT_EQ(agent::discovery::WatcherCount(), 2u);  // both names keep trying in the background

  // With time frozen the two chains and the refresh task end up parked in their pauses, so the
  // server can come up and get its nodes before anyone looks (a missing service node would end a
  // chain). Then the back-off pauses pass as the clock moves; the refresh period is not reached
  // before the names are found (checked below), so the watcher chains found them.
  ASSERT_TRUE(clock->WaitSleepers(3, 30s));
  agent::discovery::zk::SetConnectWait(10s);  // a server that just started may be slow to open its first sessions
  reserved.Release();
  testsupport::ZkServer arrived(port);
  ASSERT_TRUE(arrived.Running());
  struct {
    const char* node;
    ServiceChild child;
  } nodes[] = {{"/late/hb", {"h", "10.9.0.1", 6000}}, {"/late/tr", {"t", "10.9.0.2", 7000}}};
  for (auto& n : nodes) {
    auto st = testsupport::PutServiceNode(late, n.node, {n.child});
    ASSERT_TRUE(st.ok()) << st.message();
  }
  std::jthread ticker([&](std::stop_token st) {
    while (!st.stop_requested()) {
      clock->Advance(1s);
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(Eventually(
      [&] {
        return ips("transferns") == std::vector<std::string>{"10.9.0.2:7000"} &&
               ips("heartbeatns") == std::vector<std::string>{"10.9.0.1:6000"};
      },
      60s))
      << log.Text();
  EXPECT_EQ(log.Count("[nameservice][updateNames]"), 0u);
  // The chains now watch: a new instance shows up.
  ASSERT_TRUE(testsupport::PutServiceNode(late, "/late/tr", {{"u", "10.9.0.3", 7000}}).ok());
  EXPECT_TRUE(Eventually([&] { return ips("transferns").size() == 2; }, nstest::kZkWait));
  ticker = std::jthread();
  agent::discovery::StopNameService();
  agent::discovery::zk::CloseAll();
}

}  // namespace
