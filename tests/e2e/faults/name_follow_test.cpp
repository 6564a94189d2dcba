// The transfer instances the agent sends to follow the name service while every instance keeps
// answering: an instance whose node is removed (drained by an operator) loses its callers within
// seconds, and one that is added gets callers once the pooled connections reach their age.
#include "fixture.h"

namespace faults {
namespace {

class NameFollowing : public AgentFaults {
 protected:
  void SetUp() override {
    AgentFaults::SetUp();
    ASSERT_TRUE(zk().Running());
    heartbeat_ = std::make_unique<testsupport::Sink>(dir.path(), "hbs", zk().ConnectString(), "127.0.0.1:0", "ok",
                                                     ns() + "/heartbeat");
    ASSERT_TRUE(heartbeat_->Ready()) << Slurp(heartbeat_->Err());
  }
  static testsupport::ZkServer& zk() { return testsupport::ZkServer::Shared(); }
  // A transfer instance of its own, registered under the transfer node only.
  std::unique_ptr<testsupport::Sink> transfer(const std::string& name) {
    return std::make_unique<testsupport::Sink>(dir.path(), name, zk().ConnectString(), "127.0.0.1:0", "ok",
                                               ns() + "/transfer");
  }
  std::string node(const testsupport::Sink& s) const {
    return ns() + "/transfer/127.0.0.1:" + std::to_string(s.Port());
  }
  static size_t uploads(const testsupport::Sink& s) { return testsupport::SinkUploads(s.Out()).size(); }

  std::unique_ptr<testsupport::Sink> heartbeat_;
};

TEST_F(NameFollowing, RemovedInstanceLosesItsCallersWithinSeconds) {
  auto first = transfer("t1");
  ASSERT_TRUE(first->Ready()) << Slurp(first->Err());
  auto cfg = config(zk().ConnectString());
  auto agent = startAgent(cfg);
  ASSERT_TRUE(Eventually([&] { return uploads(*first) >= 2; }, 60s)) << report({first.get()});

  // The second instance appears and the first is drained at once: the agent's one pooled
  // connection still goes to the first, which keeps answering.
  auto second = transfer("t2");
  ASSERT_TRUE(second->Ready()) << Slurp(second->Err());
  ASSERT_TRUE(testsupport::DeleteTree(zk().ConnectString(), node(*first)).ok());

  EXPECT_TRUE(Eventually([&] { return uploads(*second) >= 3; }, 20s))
      << "batches stayed with the removed instance\n" << report({first.get(), second.get()});
  // From then on nothing more goes to the removed one: a batch in flight at the switch has landed
  // by the time the second instance took three more.
  const size_t left = first->OutSize();
  const size_t taken = uploads(*second);
  ASSERT_TRUE(Eventually([&] { return uploads(*second) >= taken + 3; }, 20s)) << report({second.get()});
  EXPECT_EQ(first->OutSize(), left) << "the removed instance still got batches\n" << report({first.get()});
  EXPECT_NE(testsupport::AllLogs(dir.sub("log")).find("[grpc][ClearExpireConns] expire transfer nodes: [127.0.0.1:" +
                                                      std::to_string(first->Port()) + "]"),
            std::string::npos);
  expectCleanStop(*agent);
}

TEST_F(NameFollowing, AddedInstanceGetsCallersOnceConnectionsReachTheirAge) {
  auto first = transfer("t1");
  ASSERT_TRUE(first->Ready()) << Slurp(first->Err());
  auto cfg = config(zk().ConnectString());
  cfg.connMaxAge = 2;
  auto agent = startAgent(cfg);
  ASSERT_TRUE(Eventually([&] { return uploads(*first) >= 2; }, 60s)) << report({first.get()});

  // Both stay registered: each connection that ends after its two seconds is replaced by one to
  // an instance drawn afresh, so both get batches.
  auto second = transfer("t2");
  ASSERT_TRUE(second->Ready()) << Slurp(second->Err());
  EXPECT_TRUE(Eventually([&] { return uploads(*second) >= 2; }, 60s))
      << "the added instance got no batch\n" << report({first.get(), second.get()});
  const size_t before = uploads(*first);
  EXPECT_TRUE(Eventually([&] { return uploads(*first) > before; }, 60s)) << report({first.get(), second.get()});
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace faults
