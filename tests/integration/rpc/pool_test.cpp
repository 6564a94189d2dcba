#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "support/fixed_random.h"
#include "support/ring_reference.h"
#include "agent/heartbeat/client.h"
#include "agent/rpc/pool.h"
#include "common/scheduler.h"
#include "support/stepping_clock.h"
#include "fixture.h"
#include "support/eventually.h"
#include "telvar3.pb.h"

namespace rpctest {
namespace {

using agent::rpc::GrpcCache;

class PoolTest : public RpcTest {};

// An address nothing listens on: a sink that was started and stopped again.
std::string deadAddress() {
  sink::SinkServer s;
  EXPECT_TRUE(s.Start("127.0.0.1:0"));
  auto a = s.address();
  // Stopping frees the port the system had picked, so later connection attempts find no listener.
  s.Stop();
  return a;
}

bool waitForState(const std::shared_ptr<agent::rpc::Channel>& ch, agent::rpc::ChannelState want) {
  return testsupport::Eventually([&] { return ch->State(true) == want; }, std::chrono::seconds(10));
}

TEST_F(PoolTest, IdleConnectionIsReusedWhateverTheAddressAsked) {
  auto a = StartSink();
  GrpcCache pool;
  auto first = pool.GetOneConn(a->address());
  ASSERT_TRUE(first.status.ok());
  EXPECT_TRUE(first.isNewCreated);
  EXPECT_EQ(first.existedAddr, "");
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{a->address(), 0}}));
  first.conn->Close();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{a->address(), 1}}));

  // The asked address differs on purpose: an idle connection to another address is preferred over
  // a new dial, and existedAddr tells the caller where it really leads.
  auto again = pool.GetOneConn("127.0.0.1:1");
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.conn, first.conn);
  EXPECT_FALSE(again.isNewCreated);
  EXPECT_EQ(again.existedAddr, a->address());
  // Nothing was dialled to the asked address, so it is not a key.
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{a->address(), 0}}));
  again.conn->Close();
}

TEST_F(PoolTest, HandedBackConnectionsComeOutOldestFirst) {
  auto a = StartSink();
  GrpcCache pool;
  auto x = pool.GetOneConn(a->address());
  auto y = pool.GetOneConn(a->address());
  ASSERT_TRUE(x.status.ok() && y.status.ok());
  ASSERT_NE(x.conn, y.conn);
  x.conn->Close();
  y.conn->Close();
  auto info = pool.GetConnInfo();
  ASSERT_EQ(info[a->address()].size(), 2u);
  // Only the length of the time text is compared, 19 characters, since the value depends on the
  // clock.
  EXPECT_EQ(info[a->address()][0].size(), std::string("2006-01-02 15:04:05").size());

  // Both takes happen before either is returned, so the order seen is that of the two Close()
  // calls above: x first, then y.
  auto t1 = pool.GetOneConn(a->address());
  auto t2 = pool.GetOneConn(a->address());
  EXPECT_EQ(t1.conn, x.conn);
  EXPECT_EQ(t2.conn, y.conn);
  // An address with no idle connection is still counted but has no times.
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{a->address(), 0}}));
  EXPECT_TRUE(pool.GetConnInfo().empty());
  t1.conn->Close();
  t2.conn->Close();
}

TEST_F(PoolTest, ConnectionsIdleAfterABurstAreReleasedDownToAFew) {
  auto a = StartSink();
  auto clock = std::make_shared<testsupport::SteppingClock>(1700000000, testsupport::SteppingClock::Manual);
  common::SetDefaultClock(clock);
  GrpcCache pool;
  // A burst of four concurrent calls: four connections, two handed back now, two 30 s later.
  std::vector<agent::rpc::ConnResult> lent;
  for (int i = 0; i < 4; ++i) {
    lent.push_back(pool.GetOneConn(a->address()));
    ASSERT_TRUE(lent.back().status.ok());
  }
  lent[0].conn->Close();
  lent[1].conn->Close();
  clock->Advance(std::chrono::seconds(30));
  lent[2].conn->Close();
  lent[3].conn->Close();
  // The arguments act as a minimum idle time in seconds and a number to keep. Here the four idle
  // times are 30, 30, 0 and 0, so the first two go and two remain.
  EXPECT_EQ(pool.ReleaseIdle(20, 2), 2u);
  EXPECT_FALSE(lent[0].conn->Usable());
  EXPECT_TRUE(lent[3].conn->Usable());
  EXPECT_EQ(pool.ReleaseIdle(20, 1), 0u) << "the rest were handed back just now";
  clock->Advance(std::chrono::seconds(21));
  // Both remaining connections have now been idle for 21 s, past the limit of 20, but one must be
  // kept, so just one is released.
  EXPECT_EQ(pool.ReleaseIdle(20, 1), 1u);
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{a->address(), 1}}));
  // The one kept is the most recently handed back.
  auto next = pool.GetOneConn(a->address());
  EXPECT_EQ(next.conn, lent[3].conn);
  next.conn->Close();
  common::SetDefaultClock(nullptr);
}

TEST_F(PoolTest, EveryPooledConnectionIsAConnectionOfItsOwn) {
  auto a = StartSink();
  SetTransferAddr(a->address());
  std::vector<agent::rpc::ConnResult> held;
  for (int i = 0; i < 3; ++i) held.push_back(agent::rpc::GGrpcCache().GetOneConn(a->address()));
  for (auto& h : held) {
    telvar3::TransferResponse resp;
    ASSERT_TRUE(agent::rpc::UnaryCall(*h.conn->C, "/telvar3.Transfer/Update", telvar3::TransferRequest(),
                                      std::chrono::system_clock::now() + std::chrono::seconds(5), resp)
                    .ok());
  }
  std::set<std::string> peers;
  for (const auto& r : a->Requests(kUpdate)) peers.insert(r.peer);
  EXPECT_EQ(peers.size(), 3u);
  for (auto& h : held) h.conn->Close();
}

TEST_F(PoolTest, ClearingClosesIdleConnectionsNowAndLentOnesOnReturn) {
  auto a = StartSink();
  GrpcCache pool;
  auto lent = pool.GetOneConn(a->address());
  auto idle = pool.GetOneConn(a->address());
  idle.conn->Close();
  ASSERT_TRUE(idle.conn->C);

  // The second address was never in the pool, so clearing an unknown key is covered as well.
  pool.ClearConn({a->address(), "127.0.0.1:9"});
  EXPECT_TRUE(pool.GetConnNums().empty());
  EXPECT_FALSE(idle.conn->C) << "idle connection of a cleared address stays open";
  ASSERT_TRUE(lent.conn->C);
  // Returning a lent connection after its address was cleared must close it and must not bring the
  // key back, which the last check confirms.
  lent.conn->Close();
  EXPECT_FALSE(lent.conn->C) << "returned connection of a cleared address stays open";
  EXPECT_TRUE(pool.GetConnNums().empty());
}

// A pooled connection whose peer went away is not reused: the next call dials the address it asks
// for, not the one the old connection led to.
TEST_F(PoolTest, AConnectionItsPeerClosedIsDialledAfresh) {
  auto gone = StartSink();
  auto live = StartSink();
  GrpcCache pool;
  auto c = pool.GetOneConn(gone->address());
  ASSERT_TRUE(c.status.ok());
  telvar3::TransferResponse resp;
  ASSERT_TRUE(agent::rpc::UnaryCall(*c.conn->C, "/telvar3.Transfer/Update", telvar3::TransferRequest(),
                                    std::chrono::system_clock::now() + std::chrono::seconds(5), resp)
                  .ok());
  auto ch = c.conn->C;
  c.conn->Close();
  ASSERT_EQ(pool.GetConnNums()[gone->address()], 1);
  gone->Stop();
  ASSERT_TRUE(testsupport::Eventually([&] { return ch->Disconnected(); }));

  auto next = pool.GetOneConn(live->address());
  ASSERT_TRUE(next.status.ok());
  EXPECT_TRUE(next.isNewCreated);
  EXPECT_EQ(next.conn->addr, live->address());
  ASSERT_TRUE(agent::rpc::UnaryCall(*next.conn->C, "/telvar3.Transfer/Update", telvar3::TransferRequest(),
                                    std::chrono::system_clock::now() + std::chrono::seconds(5), resp)
                  .ok());
  next.conn->Close();
}

TEST_F(PoolTest, FailedConnectionIsNeitherPooledNorHandedOut) {
  auto live = StartSink();
  const std::string dead = deadAddress();
  GrpcCache pool;

  // Found unusable when handed back: closed, not pooled.
  auto c = pool.GetOneConn(dead);
  ASSERT_TRUE(c.status.ok());
  ASSERT_TRUE(waitForState(c.conn->C, agent::rpc::ChannelState::TransientFailure));
  c.conn->Close();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{dead, 0}}));

  // Turned unusable while idle: closed at take time and replaced by a fresh dial.
  auto d = pool.GetOneConn(dead);
  auto ch = d.conn->C;
  d.conn->Close();
  ASSERT_EQ(pool.GetConnNums()[dead], 1);
  ASSERT_TRUE(waitForState(ch, agent::rpc::ChannelState::TransientFailure));
  auto e = pool.GetOneConn(live->address());
  ASSERT_TRUE(e.status.ok());
  EXPECT_NE(e.conn, d.conn);
  EXPECT_TRUE(e.isNewCreated);
  EXPECT_EQ(e.conn->addr, live->address());
  EXPECT_EQ(e.existedAddr, "");
  e.conn->Close();
}

TEST_F(PoolTest, DialOfAnInvalidTargetFailsAndAddsNothing) {
  GrpcCache pool;
  for (const std::string target : {"", "ipv4:not-an-address"}) {
    auto r = pool.GetOneConn(target);
    EXPECT_FALSE(r.status.ok()) << target;
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_FALSE(r.isNewCreated);
  }
  EXPECT_TRUE(pool.GetConnNums().empty());
}

TEST_F(PoolTest, ConnectionsEndAtTheirMaximumAgeDrawnBetweenThreeQuartersAndAll) {
  auto a = StartSink();
  struct Case {
    const char* name;
    std::function<int64_t(int64_t)> draw;
    int64_t life;  // of a 100-s maximum age
  };
  for (const Case& tc : {Case{"shortest", [](int64_t) { return int64_t{0}; }, 75},
                         Case{"longest", [](int64_t n) { return n - 1; }, 100}}) {
    SCOPED_TRACE(tc.name);
    testsupport::FixedRandom random(tc.draw);
    auto clock = std::make_shared<testsupport::SteppingClock>(1700000000, testsupport::SteppingClock::Manual);
    common::SetDefaultClock(clock);
    GrpcCache pool;
    pool.SetMaxAge(100);
    auto first = pool.GetOneConn(a->address());
    ASSERT_TRUE(first.status.ok());
    EXPECT_EQ(random.Ranges(), std::vector<int64_t>{26});
    // Handed back a second before its end it is pooled and handed out again...
    clock->Advance(std::chrono::seconds(tc.life - 1));
    first.conn->Close();
    auto again = pool.GetOneConn(a->address());
    EXPECT_EQ(again.conn, first.conn);
    // ...handed back at its end it is closed.
    clock->Advance(std::chrono::seconds(1));
    again.conn->Close();
    EXPECT_FALSE(first.conn->Usable());
    EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{a->address(), 0}}));

    // One that reaches its end while idle is closed when found, and the call dials afresh.
    auto idle = pool.GetOneConn(a->address());
    ASSERT_TRUE(idle.isNewCreated);
    clock->Advance(std::chrono::seconds(tc.life - 1));
    idle.conn->Close();
    clock->Advance(std::chrono::seconds(1));
    auto fresh = pool.GetOneConn(a->address());
    EXPECT_TRUE(fresh.isNewCreated);
    EXPECT_NE(fresh.conn, idle.conn);
    EXPECT_FALSE(idle.conn->Usable());
    fresh.conn->Close();
    common::SetDefaultClock(nullptr);
  }
}

TEST_F(PoolTest, SweeperRunsAsSoonAsTheNameServiceListChanges) {
  const std::string A = "127.0.0.1:7001", B = "127.0.0.1:7002";
  SetNames("transferns", {A, B});
  GrpcCache pool;
  pool.mallocGrpcCache(A);
  pool.mallocGrpcCache(B);
  testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
  common::Scheduler sched({.clock = &clock});
  auto sweep = pool.ClearExpireConns("transferns", sched);
  // No time passes: the change of the list alone drops B; a change of another name does nothing.
  SetNames("heartbeatns", {});
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{A, 0}, {B, 0}}));
  SetNames("transferns", {A});
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{A, 0}}));
  // Once the sweeper's job ends, changes no longer reach the pool.
  sweep.Cancel();
  pool.mallocGrpcCache(B);
  SetNames("transferns", {});
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int>{{A, 0}, {B, 0}}));
}

TEST_F(PoolTest, SweeperDropsAddressesTheNameServiceNoLongerLists) {
  struct Case {
    const char* name;
    bool registered;  // "transferns" lists A and B
    std::set<std::string> keysAfter;
  };
  const std::string A = "127.0.0.1:7001", B = "127.0.0.1:7002", C = "127.0.0.1:7003";
  // With A and B listed and A and C pooled, C is dropped and B is not added, leaving A. When the
  // lookup fails both keys stay, so an outage of the name service does not empty the pool.
  for (const Case& tc : {Case{"listed", true, {A}}, Case{"lookup fails", false, {A, C}}}) {
    SCOPED_TRACE(tc.name);
    // SetUp runs once for both cases, so the names of the previous round are cleared here.
    agent::discovery::nameContainer().SetNameBatch("transferns", {}, {});
    if (tc.registered) SetNames("transferns", {A, B});
    GrpcCache pool;
    // Creates the keys without a GetOneConn call, so no sink has to listen on these ports.
    pool.mallocGrpcCache(A);
    pool.mallocGrpcCache(C);
    auto keys = [&] {
      std::set<std::string> out;
      for (const auto& [k, n] : pool.GetConnNums()) out.insert(k);
      return out;
    };
    // Declaration order matters: locals are destroyed in reverse, so the sweep handle goes first,
    // then the scheduler, then the clock it points to, and the pool last.
    testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
    common::Scheduler sched({.clock = &clock});
    auto sweep = pool.ClearExpireConns("transferns", sched);
    clock.Advance(std::chrono::seconds(1799));
    ASSERT_TRUE(clock.Settle(sched));
    EXPECT_EQ(keys(), (std::set<std::string>{A, C})) << "no sweep before 1800 s";
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.Settle(sched));
    EXPECT_EQ(keys(), tc.keysAfter);
  }
}

TEST_F(PoolTest, HeartbeatServerIsTheRingsPickForTheAgentAddress) {
  const std::vector<std::string> members = {"127.0.0.1:7101", "127.0.0.1:7102", "127.0.0.1:7103"};
  SetNames("heartbeatns", members);
  GrpcCache pool;
  std::set<std::string> picked;
  for (int i = 0; i < 60; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 8) + "." + std::to_string(i * 37 % 251);
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Ip = ip; });
    auto r = pool.GetOneHbsConn();
    ASSERT_TRUE(r.status.ok());
    // Earlier rounds leave idle connections to other servers behind. Unlike GetOneConn, the
    // heartbeat path must not take one of those, or the address would not match the ring's pick.
    EXPECT_EQ(r.conn->addr, testsupport::ReferenceRingPick(members, ip)) << ip;
    picked.insert(r.conn->addr);
    r.conn->Close();
  }
  EXPECT_EQ(picked.size(), members.size()) << "agents do not spread over the servers";
}

TEST_F(PoolTest, AgentStaysWithItsHeartbeatServerAndMovesWhenItLeaves) {
  auto x = StartSink();
  auto y = StartSink();
  SetNames("heartbeatns", {x->address(), y->address()});
  const std::string ip = agent::config::Config()->Ip;
  const std::string first = testsupport::ReferenceRingPick({x->address(), y->address()}, ip);
  auto& chosen = first == x->address() ? *x : *y;
  auto& other = first == x->address() ? *y : *x;

  for (int i = 1; i <= 3; ++i) {
    telvar3::HeartbeatAliveResponse r;
    ASSERT_TRUE(agent::heartbeat::MineHeartbeatAlive(i, ip, r).ok());
  }
  EXPECT_EQ(chosen.Count(kAlive), 3u);
  EXPECT_EQ(other.Count(kAlive), 0u);
  // Three beats ran one after another, each returning its connection, so a single idle one is
  // left.
  EXPECT_EQ(agent::rpc::HbsGrpcCache().GetConnNums()[chosen.address()], 1) << "connection not reused";

  // The former server is still running and had an idle connection a moment ago; leaving the list
  // alone must be enough to move the agent.
  SetNames("heartbeatns", {other.address()});
  telvar3::HeartbeatAliveResponse r;
  ASSERT_TRUE(agent::heartbeat::MineHeartbeatAlive(4, ip, r).ok());
  EXPECT_EQ(other.Count(kAlive), 1u);
  EXPECT_EQ(chosen.Count(kAlive), 3u);
}

TEST_F(PoolTest, HeartbeatAddrStandsForTheNameService) {
  auto fixed = StartSink();
  auto registered = StartSink();
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Heartbeat.Addr = fixed->address(); });
  // Nothing registered (no ZooKeeper), then a server registered beside it: the fixed one is used.
  for (bool withRegistered : {false, true}) {
    if (withRegistered) SetNames("heartbeatns", {registered->address()});
    telvar3::AgentPluginsResponse plugins;
    ASSERT_TRUE(agent::heartbeat::MinePlugins("127.0.0.2", plugins).ok()) << withRegistered;
    telvar3::HeartbeatAliveResponse alive;
    ASSERT_TRUE(agent::heartbeat::MineHeartbeatAlive(1, "127.0.0.2", alive).ok()) << withRegistered;
  }
  EXPECT_EQ(fixed->Count(kPlugins), 2u);
  EXPECT_EQ(fixed->Count(kAlive), 2u);
  EXPECT_EQ(registered->Count(kPlugins) + registered->Count(kAlive), 0u);
  std::string chosen;
  ASSERT_TRUE(agent::rpc::HbsAddress(chosen, false).ok());
  EXPECT_EQ(chosen, fixed->address());
}

// SetUp registered "heartbeatns" with empty lists, so the lookup fails before there is an address
// to dial, and its message is passed on in the status.
TEST_F(PoolTest, NoHeartbeatServerRegisteredFailsWithoutDialling) {
  GrpcCache pool;
  auto r = pool.GetOneHbsConn();
  EXPECT_EQ(r.status.message(), "shortname length to zk node empty");
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_TRUE(pool.GetConnNums().empty());
}

}  // namespace
}  // namespace rpctest
