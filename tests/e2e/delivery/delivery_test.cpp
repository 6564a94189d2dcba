// The delivery path with real processes: ZooKeeper, the sink registered in it, and the agent.
// Samples reach the sink; while the sink fails they are spooled; once it recovers the spool is resent
// and emptied; a stop while a batch is failing leaves that batch in the spool.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;
using testsupport::SinkUploads;
using testsupport::SpooledKeys;
using testsupport::SpoolFiles;
using testsupport::UploadedKeys;
using testsupport::Upload;

class DeliveryPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(zk.Running());
  }

  std::string report(const testsupport::Sink& sink) {
    return "--- sink stderr\n" + Slurp(sink.Err()) + "--- agent stdout\n" + Slurp(dir.sub("agent.out")) +
           "--- agent stderr\n" + Slurp(dir.sub("agent.err")) + testsupport::LogTails(dir.sub("log"));
  }

  testsupport::ScratchDir dir;
  testsupport::ZkServer& zk = testsupport::ZkServer::Shared();
};

TEST_F(DeliveryPath, DeliversSpoolsResendsAndSpoolsOnStop) {
  const fs::path spool = dir.sub("spool");
  testsupport::Sink sink(dir.path(), "sink", zk.ConnectString());
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  const fs::path sinkOut = sink.Out();
  auto diagnostics = [&] { return report(sink); };
  auto setSink = [&](const std::string& mode) { ASSERT_TRUE(sink.SetMode(mode)) << Slurp(sink.Err()); };

  testsupport::AgentConfig cfg;
  cfg.zk = zk.ConnectString();
  cfg.logdir = dir.sub("log");
  cfg.spool = spool;
  cfg.spoolgray = dir.sub("spoolgray");
  testsupport::WriteAgentConfig(dir.sub("cfg.json"), cfg);
  Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
  ASSERT_TRUE(agent.Started());

  {
    SCOPED_TRACE("samples reach the sink");
    ASSERT_TRUE(Eventually(
        [&] {
          for (auto& u : SinkUploads(sinkOut)) {
            for (auto& k : u.keys) {
              if (k.starts_with("sys.host.cpu.usage|127.0.0.1|")) return true;
            }
          }
          return false;
        },
        60s))
        << diagnostics();
    ASSERT_TRUE(agent.Running()) << diagnostics();
  }

  std::set<std::string> spooledWhileFailing;
  {
    SCOPED_TRACE("a failing sink sends the batches to the spool");
    ASSERT_NO_FATAL_FAILURE(setSink("fail"));
    // Three failed attempts with pauses of up to 4 and 29 seconds between them.
    ASSERT_TRUE(Eventually([&] { return !SpooledKeys(spool).empty(); }, 90s)) << diagnostics();
    spooledWhileFailing = SpooledKeys(spool);
  }

  {
    SCOPED_TRACE("a recovered sink receives the spooled samples and the spool empties");
    // Taken before the switch: every sample of the spool must be delivered after it.
    const size_t from = Slurp(sinkOut).size();
    ASSERT_NO_FATAL_FAILURE(setSink("ok"));
    std::set<std::string> missing;
    // The resender may sit in a retry pause (up to 29 s), a pause between retries of a chunk (up to
    // 32 s) and the pause after each resent file (up to 32 s).
    bool drained = Eventually(
        [&] {
          if (!SpoolFiles(spool).empty()) return false;
          auto got = UploadedKeys(sinkOut, from);
          missing.clear();
          for (auto& k : spooledWhileFailing) {
            if (!got.count(k)) missing.insert(k);
          }
          return missing.empty();
        },
        150s);
    ASSERT_TRUE(drained) << SpoolFiles(spool).size() << " spool files left, " << missing.size() << " of "
                         << spooledWhileFailing.size() << " spooled samples not resent, e.g. "
                         << (missing.empty() ? "" : *missing.begin()) << "\n"
                         << diagnostics();
    ASSERT_TRUE(agent.Running()) << diagnostics();
  }

  {
    SCOPED_TRACE("a stop while a batch is failing spools it and exits 0");
    ASSERT_NO_FATAL_FAILURE(setSink("fail"));
    // Printed after the sink reported the mode: refused.
    const size_t from = Slurp(sinkOut).size();
    // A refused upload: the agent now holds that batch in its retry pauses.
    std::vector<Upload> refused;
    ASSERT_TRUE(Eventually(
        [&] {
          refused = SinkUploads(sinkOut, from);
          return !refused.empty();
        },
        60s))
        << diagnostics();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitCode(30s), 0) << diagnostics();
    auto inSpool = SpooledKeys(spool);
    size_t lost = 0;
    for (auto& k : refused.back().keys) lost += !inSpool.count(k);
    EXPECT_EQ(lost, 0u) << "of " << refused.back().keys.size() << " samples of the refused batch, "
                        << inSpool.size() << " samples in the spool\n"
                        << diagnostics();
  }

  sink.Process().Signal(SIGTERM);
  EXPECT_EQ(sink.Process().ExitCode(20s), 0);
}

// The sink's RPC library keeps per-CPU state and indexes it by the CPU a thread runs on, so delivery
// is exercised where that index is largest: the sink and the agent pinned to the highest-numbered CPU
// this process may use. On a many-CPU host a library told a smaller CPU count than the host has
// crashes here at the first batch.
TEST_F(DeliveryPath, DeliversFromTheHighestNumberedCpu) {
  const int cpu = testsupport::HighestCpu();
  ASSERT_GE(cpu, 0);
  Child::Options pinned;
  pinned.beforeExec = [cpu] { return testsupport::PinToCpu(cpu); };

  testsupport::Sink sink(dir.path(), "sink", zk.ConnectString(), "127.0.0.1:0", "ok",
                         "/platform/transfer,/platform/heartbeat", pinned);
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  testsupport::AgentConfig cfg;
  cfg.zk = zk.ConnectString();
  cfg.logdir = dir.sub("log");
  cfg.spool = dir.sub("spool");
  cfg.spoolgray = dir.sub("spoolgray");
  testsupport::WriteAgentConfig(dir.sub("cfg.json"), cfg);
  Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"), pinned);
  ASSERT_TRUE(agent.Started());

  // Several batches, each a full trip through the RPC library's per-CPU paths on both sides.
  ASSERT_TRUE(Eventually([&] { return SinkUploads(sink.Out()).size() >= 3; }, 90s))
      << "on CPU " << cpu << "\n" << report(sink);
  EXPECT_EQ(testsupport::AllowedCpus(agent.Pid()), std::to_string(cpu)) << "the pin did not hold";
  EXPECT_TRUE(agent.Running()) << report(sink);
  EXPECT_TRUE(sink.Process().Running()) << report(sink);
  std::cout << "agent threads on CPU " << cpu << ": " << testsupport::JoinNames(testsupport::ThreadNames(agent.Pid()))
            << "\n";

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(30s), 0) << report(sink);
  sink.Process().Signal(SIGTERM);
  EXPECT_EQ(sink.Process().ExitCode(20s), 0) << Slurp(sink.Err());
}

// The agent's threads are the same whatever the host's size: an agent that believes it runs on 128
// CPUs (sysconf and get_nprocs answer 128) delivers with as many threads as one on this host.
TEST_F(DeliveryPath, ThreadsDoNotGrowWithTheHostsCpus) {
  testsupport::Sink sink(dir.path(), "sink", zk.ConnectString());
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  auto threadsAfterBatches = [&](const std::string& name, std::vector<std::string> env) {
    testsupport::AgentConfig cfg;
    cfg.zk = zk.ConnectString();
    cfg.logdir = dir.sub(name + "-log");
    cfg.spool = dir.sub(name + "-spool");
    cfg.spoolgray = dir.sub(name + "-spoolgray");
    testsupport::WriteAgentConfig(dir.sub(name + ".json"), cfg);
    Child::Options opt;
    opt.env = std::move(env);
    Child agent({AGENT_BINARY, "-c", dir.sub(name + ".json")}, dir.sub(name + ".out"), dir.sub(name + ".err"), opt);
    EXPECT_TRUE(agent.Started());

    const size_t from = Slurp(sink.Out()).size();
    EXPECT_TRUE(Eventually([&] { return SinkUploads(sink.Out(), from).size() >= 2; }, 90s)) << name << "\n"
                                                                                             << report(sink);
    const auto names = testsupport::ThreadNames(agent.Pid());
    // Nor does the host's huge-page setting: the daemon takes none (a 2-MiB page would back a
    // thread's stack on a host that gives them to every mapping).
    const std::string status = Slurp("/proc/" + std::to_string(agent.Pid()) + "/status");
    if (status.find("THP_enabled:") != std::string::npos)
      EXPECT_NE(status.find("THP_enabled:\t0\n"), std::string::npos) << name;
    EXPECT_TRUE(agent.Running()) << report(sink);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitCode(30s), 0) << report(sink);
    return names;
  };
  const auto real = threadsAfterBatches("real", {});
  // The preloaded library is built without the sanitizers, so it comes ahead of their runtime.
  const auto faked = threadsAfterBatches(
      "faked", {"LD_PRELOAD=" FAKE_CPUS_LIB, "FAKE_CPUS=128", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  std::cout << "threads, this host: " << testsupport::JoinNames(real) << "\n"
            << "threads, 128 CPUs: " << testsupport::JoinNames(faked) << "\n";
  // One thread per role and at most the scheduler's 8 workers (named after the job they run): a
  // bound no host's CPU count moves.
  EXPECT_LE(faked.size(), 18u) << testsupport::JoinNames(faked);
  EXPECT_LE(real.size(), 18u) << testsupport::JoinNames(real);
  sink.Process().Signal(SIGTERM);
  EXPECT_EQ(sink.Process().ExitCode(20s), 0) << Slurp(sink.Err());
}

}  // namespace
