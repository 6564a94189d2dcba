/*
 * Drives the agent's heartbeat calls against a sink server in place of the heartbeat service, and
 * the periodic alive signals against a clock moved by hand. The fixture publishes the sink's
 * address under heartbeatns, so a call goes through the name lookup and a pooled connection before
 * the sink records it. The timed tests advance the clock, let the scheduler catch up, and only
 * then count what was sent. Those that check the log point the logger at an emptied folder, then
 * flush it and read the files back.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/heartbeat/alive.h"
#include "common/scheduler.h"
#include "support/fixed_random.h"
#include "support/stepping_clock.h"
#include "agent/heartbeat/client.h"
#include "log/logger.h"
#include "integration/rpc/fixture.h"

namespace rpctest {
namespace {

// Adds a sink of its own to RpcTest and a zero phase, so that signals fall due on whole intervals
// and the tests can name the exact second.
class HeartbeatTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    // The sink is started before the names are set, because its address is what goes into them.
    hbs = StartSink();
    SetNames("heartbeatns", {hbs->address()});
  }
  // gtest builds a new fixture for each test, so the recorded requests can be indexed from 0.
  std::unique_ptr<sink::SinkServer> hbs;
  // The signals' phase within the interval is 0 unless a test draws its own.
  testsupport::FixedRandom noPhase{[](int64_t) { return 0; }};
};

// Each call is checked from both ends: the answer the caller got and the request the sink
// recorded.
TEST_F(HeartbeatTest, CallsCarryTheirFieldsAndReturnTheAnswers) {
  telvar3::AgentPluginsResponse plugins;
  plugins.add_processes("nginx");
  plugins.add_ports(8080);
  auto* item = plugins.add_items();
  item->set_id(7);
  item->set_scriptname("a.sh");
  hbs->SetPluginsAnswer(plugins);
  telvar3::KernelLogConfResponse klog;
  auto* rule = klog.add_klogconfs();
  rule->set_id(3);
  rule->set_content("Out of memory");
  hbs->SetKlogAnswer(klog);

  telvar3::HeartbeatAliveResponse alive;
  ASSERT_TRUE(agent::heartbeat::MineHeartbeatAlive(42, "127.0.0.2-mini", alive).ok());
  // No answer was set for this call, so the sink gives back the count and ip it was sent.
  EXPECT_EQ(alive.count(), 42);
  EXPECT_EQ(alive.ip(), "127.0.0.2-mini");
  // auto without a reference copies the message, so the copy does not depend on the sink's list of
  // requests.
  auto aliveReq = static_cast<const telvar3::HeartbeatAliveRequest&>(*hbs->Requests(kAlive).at(0).request);
  EXPECT_EQ(aliveReq.count(), 42);
  EXPECT_GT(aliveReq.timestamp(), 1600000000);
  EXPECT_EQ(aliveReq.sessionid().size(), 36u);

  telvar3::AgentPluginsResponse gotPlugins;
  ASSERT_TRUE(agent::heartbeat::MinePlugins("127.0.0.2-mini", gotPlugins).ok());
  ASSERT_EQ(gotPlugins.processes_size(), 1);
  EXPECT_EQ(gotPlugins.ports(0), 8080u);
  auto pluginReq = static_cast<const telvar3::AgentHeartbeatRequest&>(*hbs->Requests(kPlugins).at(0).request);
  EXPECT_EQ(pluginReq.agentversion(), "2.3.5");
  EXPECT_EQ(pluginReq.ip(), "127.0.0.2-mini");
  // The answer handed to the sink had no session id, so the one found here can only be that of the
  // request.
  EXPECT_EQ(gotPlugins.sessionid(), pluginReq.sessionid());
  // Zero and empty fields are written out and the keys keep a fixed order, which lets the whole
  // text be compared at once.
  EXPECT_EQ(agent::rpc::DumpJSON(agent::heartbeat::formatAgentPluginsResponse(gotPlugins)),
            "{\"Items\":[{\"Id\":7,\"Frequency\":0,\"ScriptName\":\"a.sh\",\"ScriptMD5\":\"\",\"MetricName\":\"\","
            "\"ReportType\":0,\"ModifyTime\":0}],\"Processes\":[\"nginx\"],\"Ports\":[8080],\"SessionId\":\"" +
                pluginReq.sessionid() + "\"}");

  telvar3::KernelLogConfResponse gotKlog;
  ASSERT_TRUE(agent::heartbeat::MineKernelLogKeywords("minihost", gotKlog).ok());
  ASSERT_EQ(gotKlog.klogconfs_size(), 1);
  EXPECT_EQ(gotKlog.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(static_cast<const telvar3::KernelLogConfRequest&>(*hbs->Requests(kKlog).at(0).request).ip(), "minihost");

  // All three went over one pooled connection.
  EXPECT_EQ(agent::rpc::HbsGrpcCache().GetConnNums()[hbs->address()], 1);
}

// Two ways to fail: the sink refuses the call, then the name has no instance left to call.
TEST_F(HeartbeatTest, FailuresLeaveTheAnswerUntouched) {
  hbs->SetFail(true);
  telvar3::HeartbeatAliveResponse alive;
  // A mark the sink would not send back for a count of 1; it shows whether a failed call wrote to
  // the caller's message.
  alive.set_count(-1);
  auto st = agent::heartbeat::MineHeartbeatAlive(1, "127.0.0.2", alive);
  EXPECT_EQ(st.message(), "rpc error: code = Unavailable desc = sink: failure requested");
  EXPECT_EQ(alive.count(), -1);

  // With no instances the lookup itself fails, so the text comes without the "rpc error" start
  // seen above.
  agent::discovery::nameContainer().SetNameBatch("heartbeatns", {}, {});
  telvar3::AgentPluginsResponse plugins;
  EXPECT_EQ(agent::heartbeat::MinePlugins("127.0.0.2", plugins).message(), "shortname length to zk node empty");
}

TEST_F(HeartbeatTest, AliveSignalsCountFromOneOnTheirInterval) {
  struct Case {
    int64_t configured;
    std::chrono::seconds want;
  };
  // An interval of zero or less falls back to 60 seconds.
  for (const Case& tc : {Case{30, std::chrono::seconds(30)}, Case{0, std::chrono::seconds(60)},
                         Case{-5, std::chrono::seconds(60)}}) {
    SCOPED_TRACE(tc.configured);
    // The sink serves all three cases; without this the second case would start with three
    // requests already counted.
    hbs->Clear();
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Heartbeat.AliveInterval = tc.configured; });
    testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
    common::Scheduler sched({.clock = &clock});
    auto alive = agent::heartbeat::StartHeartbeatAlive(sched);
    for (size_t n = 1; n <= 3; ++n) {
      // Stops one second short, at 29 s of 30 in the first case, to show that nothing is sent
      // early; the last second then brings exactly one signal.
      clock.Advance(tc.want - std::chrono::seconds(1));
      ASSERT_TRUE(clock.Settle(sched));
      EXPECT_EQ(hbs->Requests(kAlive).size(), n - 1) << "not before one interval";
      clock.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(clock.Settle(sched));
      ASSERT_EQ(hbs->Requests(kAlive).size(), n);
    }
    sched.Stop();
    auto reqs = hbs->Requests(kAlive);
    for (int i = 0; i < 3; ++i) {
      const auto& r = static_cast<const telvar3::HeartbeatAliveRequest&>(*reqs[i].request);
      EXPECT_EQ(r.count(), i + 1);
      EXPECT_EQ(r.ip(), "127.0.0.2");
    }
  }
}

// Each agent's signals keep a phase of their own within the interval, drawn once, on a grid that a
// slow signal does not push back.
TEST_F(HeartbeatTest, AliveSignalsKeepARandomPhaseOnAFixedGrid) {
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Heartbeat.AliveInterval = 10; });
  // Maps the range 10000 to 3000, so the signals are due at 10000 + 3000 = 13000 ms and every
  // 10000 ms after that.
  testsupport::FixedRandom random([](int64_t n) { return n * 3 / 10; });  // 3 s of 10
  testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
  common::Scheduler sched({.clock = &clock});
  const int64_t start = clock.MonoMillis();
  // The signals run on another thread than the test, which must be free to move the clock while a
  // signal sleeps; both touch the list.
  std::mutex mu;
  std::vector<int64_t> at;  // ms after the start of each signal
  auto sent = [&] {
    std::lock_guard lk(mu);
    return at.size();
  };
  // Takes the sending function and the count to go on from; with 0 the first signal carries 1.
  auto alive = agent::heartbeat::startAlive(
      sched,
      [&](int64_t c, const std::string&, telvar3::HeartbeatAliveResponse& r) {
        {
          std::lock_guard lk(mu);
          at.push_back(clock.MonoMillis() - start);
        }
        // The first signal starts at 13000 and ends at 17000. Were the next one timed from that
        // end it would come at 27000; the fixed grid keeps it at 23000.
        if (c == 1) clock.SleepUntilMono(start + 17000);  // a slow answer, four seconds long
        r.set_count(c);
        return common::Status{};
      },
      0);
  EXPECT_EQ(random.Ranges(), std::vector<int64_t>{10000}) << "the phase is drawn in ms of one interval";
  clock.Advance(std::chrono::milliseconds(12999));
  ASSERT_TRUE(clock.Settle(sched));
  EXPECT_EQ(sent(), 0u) << "not before one interval and the phase";
  clock.Advance(std::chrono::milliseconds(1));
  // The first signal is now asleep inside its callback, so the test polls for its start instead of
  // waiting for the scheduler to settle.
  ASSERT_TRUE(testsupport::Eventually([&] { return sent() == 1; }));
  clock.Advance(std::chrono::seconds(4));  // the first answer comes
  for (int64_t due : {23000, 33000}) {
    // Brings the clock to 1 ms before the due time, wherever it stands: 5999 ms on from 17000 for
    // the first, 9999 ms on from 23000 for the second.
    clock.Advance(std::chrono::milliseconds(due - 1 - (clock.MonoMillis() - start)));
    ASSERT_TRUE(clock.Settle(sched));
    const size_t before = sent();
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.Settle(sched));
    ASSERT_EQ(sent(), before + 1) << "due at " << due;
  }
  sched.Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(at, (std::vector<int64_t>{13000, 23000, 33000}));
}

TEST_F(HeartbeatTest, AliveSignalsGoOnAfterFailures) {
  hbs->SetFail(true);
  testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
  common::Scheduler sched({.clock = &clock});
  auto alive = agent::heartbeat::StartHeartbeatAlive(sched);
  for (size_t n = 1; n <= 2; ++n) {
    clock.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(clock.Settle(sched));
    // Exactly one request per interval: a failure neither stops the signals nor brings an extra
    // one in between.
    ASSERT_EQ(hbs->Requests(kAlive).size(), n);
  }
  sched.Stop();
  auto reqs = hbs->Requests(kAlive);
  // A failed signal uses up its number, so the second carries 2.
  EXPECT_EQ(static_cast<const telvar3::HeartbeatAliveRequest&>(*reqs[1].request).count(), 2);
}

// The limit is 518400 signals, which at one a minute makes 360 days. Starting at the limit minus
// 2, the first signal carries 518399, the second the limit itself, and the third starts again at
// 1.
TEST_F(HeartbeatTest, AliveCountWrapsAfterAYearOfSignals) {
  std::mutex mu;
  std::vector<int64_t> counts;
  const std::string logDir = ::testing::TempDir() + "/hb-wrap-log";
  // Lines left by an earlier run would spoil the check that the reset is logged once.
  std::filesystem::remove_all(logDir);
  logging::InitLogger(logDir, "hb_", ".log", 50, "DEBUG");
  {
    // The inner block ends the scheduler before the log is read, so no later signal can add to it.
    testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
    common::Scheduler sched({.clock = &clock});
    auto alive = agent::heartbeat::startAlive(
        sched,
        [&](int64_t c, const std::string&, telvar3::HeartbeatAliveResponse& r) {
          std::lock_guard lk(mu);
          counts.push_back(c);
          r.set_count(c);
          return common::Status{};
        },
        agent::heartbeat::kAliveCountLimit - 2);
    for (size_t n = 1; n <= 4; ++n) {
      clock.Advance(std::chrono::seconds(60));
      // The next run is timed from the end of this one.
      ASSERT_TRUE(clock.Settle(sched));
      std::lock_guard lk(mu);
      ASSERT_EQ(counts.size(), n);
    }
  }
  logging::Flush();
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(logDir)) {
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{518399, 518400, 1, 2}));
  const std::string reset = "Alive count add up for one year,reset aliveCount = 0!";
  auto first = log.find(reset);
  ASSERT_NE(first, std::string::npos);
  // Four signals ran, but only the one that passed the limit may log the reset.
  EXPECT_EQ(log.find(reset, first + 1), std::string::npos);
}

TEST_F(HeartbeatTest, RequestLineKeepsOneKibibyteOfTheRequest) {
  const std::string logDir = ::testing::TempDir() + "/hb-cap-log";
  std::filesystem::remove_all(logDir);
  logging::InitLogger(logDir, "hb_", ".log", 50, "DEBUG");
  telvar3::HeartbeatAliveResponse alive;
  ASSERT_TRUE(agent::heartbeat::MineHeartbeatAlive(1, "10.0.0.1-mini", alive).ok());
  // Well over the one KiB that is kept, so this request has to be cut while the short one above
  // stays whole.
  const std::string longIp(3000, 'i');
  ASSERT_TRUE(agent::heartbeat::MineHeartbeatAlive(2, longIp, alive).ok());
  logging::Flush();
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(logDir)) {
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> lines;
  const std::string start = "[grpc][MineHeartbeatAlive] request to hbs ";
  for (size_t pos = 0; (pos = log.find(start, pos)) != std::string::npos; ++pos) {
    // For a last line without a newline, npos - pos is still more than what is left, and substr
    // stops at the end of the text.
    lines.push_back(log.substr(pos, log.find('\n', pos) - pos));
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("\"Ip\":\"10.0.0.1-mini\""), std::string::npos) << lines[0];
  // The closing brace shows that the short request was logged to its end.
  EXPECT_EQ(lines[0].back(), '}') << lines[0];
  // 1024 bytes of request, with 200 to spare for the start of the line and the mark of the cut.
  EXPECT_LT(lines[1].size(), 1024u + 200u);
  // 7 is the length of ",body: ", so body starts at the JSON itself.
  const std::string body = lines[1].substr(lines[1].find(",body: ") + 7);
  EXPECT_EQ(body.rfind("{\"Ip\":\"iii", 0), 0u) << body;
  // The mark of the cut gives the number of samples, 0 here since an alive request carries none.
  EXPECT_NE(body.find("... (0 samples, "), std::string::npos) << body;
}

}  // namespace
}  // namespace rpctest
