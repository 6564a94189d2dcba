// The status of a running agent: GET /api/status, `agent -status` as a monitoring check (its first
// line and exit status), the status page in headless Chromium, and the host address's 404 for "/".
#include <signal.h>

#include <fstream>

#include "e2e/faults/fixture.h"

namespace faults {
namespace {

struct CheckRun {
  int code = -1;
  std::string out;
};

class AgentStatus : public AgentFaults {
 protected:
  // `agent -status -c cfg`, with its output.
  CheckRun check(const std::string& cfg) {
    const std::string name = "check" + std::to_string(++checks_);
    Child c({AGENT_BINARY, "-status", "-c", cfg}, dir.sub(name + ".out"), dir.sub(name + ".err"));
    CheckRun r;
    r.code = c.ExitCode(30s);
    r.out = Slurp(dir.sub(name + ".out")) + Slurp(dir.sub(name + ".err"));
    return r;
  }

  Json status(int port) {
    Answer a = Call(port, "GET", "/api/status", "", 5s);
    if (a.status != 200) return Json();
    return Json::parse(a.body, nullptr, false);
  }

  // Sinks for the main transfer service and the heartbeat service, and one for the gray service
  // when `grayMode` is not empty; the agent with the policy pull on, the gray service when asked
  // for, and its address `ip`. Without `zookeeper` the sinks register nowhere and the agent is
  // given their addresses (transfer.addr, heartbeat.addr) and no zk.
  void startAll(const std::string& grayMode = "", const std::string& ip = "127.0.0.1", bool zookeeper = true) {
    if (zookeeper) {
      auto& zk = testsupport::ZkServer::Shared();
      ASSERT_TRUE(zk.Running());
      zk_ = zk.ConnectString();
    }
    transfer_ = std::make_unique<testsupport::Sink>(dir.path(), "transfer", zk_, "127.0.0.1:0", "ok", ns() + "/transfer");
    heartbeat_ = std::make_unique<testsupport::Sink>(dir.path(), "heartbeat", zk_, "127.0.0.1:0", "ok", ns() + "/heartbeat");
    ASSERT_TRUE(transfer_->Ready()) << Slurp(transfer_->Err());
    ASSERT_TRUE(heartbeat_->Ready()) << Slurp(heartbeat_->Err());
    auto c = config(zk_);
    c.ip = ip;
    port_ = c.httpPort;
    Json j = Json::parse(testsupport::AgentConfigJson(c));
    j["heartbeat"]["enabled"] = true;
    j["heartbeat"]["interval"] = 5;
    j["heartbeat"]["alive_interval"] = 2;
    j["resend"]["splittime"] = splittime_;
    if (!zookeeper) {
      j["transfer"]["addr"] = "127.0.0.1:" + std::to_string(transfer_->Port());
      j["heartbeat"]["addr"] = "127.0.0.1:" + std::to_string(heartbeat_->Port());
    }
    if (!grayMode.empty()) {
      gray_ = std::make_unique<testsupport::Sink>(dir.path(), "gray", zk_, "127.0.0.1:0", grayMode, ns() + "/gray");
      ASSERT_TRUE(gray_->Ready()) << Slurp(gray_->Err());
      j["transfer"]["gray"] = ns() + "/gray";
    }
    fs::create_directories(c.logdir);
    cfg_ = dir.sub("agent.json");
    std::ofstream(cfg_) << j.dump(2);
    agentNames.push_back("agent");
    agent_ = std::make_unique<Child>(std::vector<std::string>{AGENT_BINARY, "-c", cfg_}, dir.sub("agent.out"),
                                     dir.sub("agent.err"));
    ASSERT_TRUE(apiUp(port_)) << report();
  }

  std::string diag(const Json& last = {}) {
    std::vector<const testsupport::Sink*> s{transfer_.get(), heartbeat_.get()};
    if (gray_) s.push_back(gray_.get());
    return "last status: " + last.dump(2) + "\n" + report(s);
  }

  int checks_ = 0;
  int port_ = 0;
  int splittime_ = 2;  // seconds before a spool file is resent
  std::string zk_, cfg_;
  std::unique_ptr<testsupport::Sink> transfer_, heartbeat_, gray_;
  std::unique_ptr<Child> agent_;
};

TEST_F(AgentStatus, FactsAndStatesFollowTheMainDeliveryAndTheCheckExitsByThem) {
  splittime_ = 90;
  ASSERT_NO_FATAL_FAILURE(startAll());
  Json s;
  // Delivered, heartbeat answered, policy pulled: ok.
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["state"] == "ok" && s["destinations"]["main"]["lastDelivered"].get<int64_t>() > 0 &&
           s["heartbeat"]["lastSuccess"].get<int64_t>() > 0 && s["policy"]["lastPull"].get<int64_t>() > 0;
  }, 90s)) << diag(s);
  EXPECT_EQ(s["version"], "2.3.5");
  EXPECT_EQ(s["pid"].get<int64_t>(), agent_->Pid());
  EXPECT_EQ(s["config"], cfg_);
  EXPECT_GT(s["startTime"].get<int64_t>(), 0);
  EXPECT_EQ(s["destinations"]["main"]["state"], "ok");
  EXPECT_EQ(s["destinations"]["main"]["lastError"], "");
  EXPECT_EQ(s["destinations"]["main"]["spoolFiles"], 0);
  EXPECT_EQ(s["destinations"]["gray"]["state"], "off");
  EXPECT_EQ(s["heartbeat"]["instance"], "127.0.0.1:" + std::to_string(heartbeat_->Port()));
  EXPECT_EQ(s["zookeeper"]["connected"], true);
  EXPECT_EQ(s["zookeeper"]["servers"], Json::array({zk_}));
  EXPECT_EQ(s["policy"]["source"], "heartbeat");
  EXPECT_EQ(s["policy"]["lastPullResult"], "ok");
  EXPECT_TRUE(s["kernelLog"].contains("state"));
  EXPECT_GT(s["process"]["rssBytes"].get<int64_t>(), 1 << 20);
  EXPECT_GT(s["process"]["threads"].get<int64_t>(), 1);
  EXPECT_GT(s["process"]["cpuSeconds"].get<double>(), 0);
  EXPECT_EQ(s["problems"], Json::array());

  auto r = check(cfg_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("OK - main delivery ok, gray off, spool empty |", 0), 0u) << r.out;
  std::cout << "agent -status, all well:\n" << r.out;

  // The transfer service refuses: the main delivery fails, which is critical.
  ASSERT_TRUE(transfer_->SetMode("fail"));
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["state"] == "critical";
  }, 60s)) << diag(s);
  const std::string mainState = s["destinations"]["main"]["state"];
  EXPECT_TRUE(mainState == "failing" || mainState == "backoff") << mainState;
  EXPECT_NE(s["destinations"]["main"]["lastError"], "");
  EXPECT_GT(s["destinations"]["main"]["lastErrorTime"].get<int64_t>(), 0);
  r = check(cfg_);
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(r.out.rfind("CRITICAL - main delivery ", 0), 0u) << r.out;
  std::cout << "agent -status, transfer refusing:\n" << r.out;

  // Batches that failed three times are spooled. Once the service is back the main delivery is ok
  // and the spool, until it is resent (its files wait for resend.splittime), is a warning.
  ASSERT_TRUE(Eventually([&] { return !testsupport::SpoolFiles(dir.sub("spool")).empty(); }, 90s)) << diag(s);
  ASSERT_TRUE(transfer_->SetMode("ok"));
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["destinations"]["main"]["state"] == "ok";
  }, 90s)) << diag(s);
  EXPECT_EQ(s["state"], "warning") << s.dump(2);
  EXPECT_GT(s["destinations"]["main"]["spoolFiles"].get<int64_t>(), 0);
  EXPECT_GT(s["destinations"]["main"]["spoolBytes"].get<int64_t>(), 0);
  r = check(cfg_);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out.rfind("WARNING - spool holds ", 0), 0u) << r.out;
  std::cout << "agent -status, spool waiting for its resend:\n" << r.out;

  // The resend keeps to a share of the samples the agent takes in, so the spool of the outage takes
  // about one and a half times the outage to drain.
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["state"] == "ok";
  }, 360s)) << diag(s);
  EXPECT_EQ(s["destinations"]["main"]["spoolFiles"], 0);
  r = check(cfg_);
  EXPECT_EQ(r.code, 0) << r.out;
  expectCleanStop(*agent_);
}

TEST_F(AgentStatus, WithoutZooKeeperTheTwoAddressesMakeItOk) {
  ASSERT_NO_FATAL_FAILURE(startAll("", "127.0.0.1", false));
  Json s;
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["destinations"]["main"]["lastDelivered"].get<int64_t>() > 0 &&
           s["heartbeat"]["lastSuccess"].get<int64_t>() > 0 && s["policy"]["lastPull"].get<int64_t>() > 0;
  }, 90s)) << diag(s);
  EXPECT_EQ(s["state"], "ok") << s.dump(2);
  EXPECT_EQ(s["problems"], Json::array());
  EXPECT_EQ(s["policy"]["lastPullResult"], "ok");
  EXPECT_EQ(s["heartbeat"]["instance"], "127.0.0.1:" + std::to_string(heartbeat_->Port()));
  EXPECT_GT(transfer_->OutSize(), 0u);
  auto r = check(cfg_);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.rfind("OK - main delivery ok", 0), 0u) << r.out;
  expectCleanStop(*agent_);
}

TEST_F(AgentStatus, FailingGrayDeliveryIsAWarning) {
  ASSERT_NO_FATAL_FAILURE(startAll("fail"));
  Json s;
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["state"] == "warning" && s["destinations"]["gray"]["state"] != "ok" &&
           s["destinations"]["main"]["lastDelivered"].get<int64_t>() > 0;
  }, 90s)) << diag(s);
  EXPECT_EQ(s["destinations"]["main"]["state"], "ok");
  EXPECT_NE(s["destinations"]["gray"]["lastError"], "");
  auto r = check(cfg_);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out.rfind("WARNING - gray delivery ", 0), 0u) << r.out;
  expectCleanStop(*agent_);
}

TEST_F(AgentStatus, NoAnswerOrNoConfigurationIsUnknown) {
  testsupport::AgentConfig c;
  c.logdir = dir.sub("log");
  c.httpPort = testsupport::FreeLoopbackPort();  // nobody listens there
  testsupport::WriteAgentConfig(dir.sub("idle.json"), c);
  c.httpPort = 0;
  testsupport::WriteAgentConfig(dir.sub("nohttp.json"), c);
  std::ofstream(dir.sub("broken.json")) << "{not json";
  struct Case {
    std::string cfg;
    std::string firstLine;
  } cases[] = {
      {dir.sub("idle.json"), "UNKNOWN - no answer from the agent at 127.0.0.1:" + std::to_string(c.httpPort)},
      {dir.sub("nohttp.json"), "UNKNOWN - the HTTP API is off in "},
      {dir.sub("broken.json"), "UNKNOWN - the configuration "},
      {dir.sub("missing.json"), "UNKNOWN - cannot read the configuration "},
  };
  cases[0].firstLine = "UNKNOWN - no answer from the agent at 127.0.0.1:";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cfg);
    auto r = check(k.cfg);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_EQ(r.out.rfind(k.firstLine, 0), 0u) << r.out;
  }
}

TEST_F(AgentStatus, PageOnLoopbackOnlyAndReadableInChromium) {
  // The agent's own address is another loopback address, so that the host listener is separate.
  ASSERT_NO_FATAL_FAILURE(startAll("", "127.0.0.2"));
  // The host address answers "/" and the status as unknown routes; the loopback one serves both.
  for (const char* path : {"/", "/api/status"}) {
    httplib::Client host("127.0.0.2", port_);
    auto r = host.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(Call(port_, "GET", path).status, 200) << path;
  }
  httplib::Client host("127.0.0.2", port_);
  auto version = host.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200) << "the host listener still serves its routes";

  // A few points of history (one every 10 s; rates need two).
  Json s;
  ASSERT_TRUE(Eventually([&] {
    s = status(port_);
    return s.is_object() && s["state"] == "ok" && s["destinations"]["main"]["lastDelivered"].get<int64_t>() > 0;
  }, 90s)) << diag(s);
  std::this_thread::sleep_for(25s);

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  const std::string profile = dir.sub("chromium-profile");
  // The screenshot outlives the scratch directory: it is kept beside the build's programs.
  const fs::path artifacts = fs::path(AGENT_BINARY).parent_path() / "test-artifacts";
  fs::create_directories(artifacts);
  const std::string shot = (artifacts / "status-page.png").string();
  fs::remove(shot);
  auto chromium = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                                  "--user-data-dir=" + profile, "--hide-scrollbars", "--window-size=1280,1000"};
    // Chromium refuses its sandbox to root.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Child c(argv, dir.sub(name + ".out"), dir.sub(name + ".err"));
    int code = c.ExitCode(120s);
    return std::make_pair(code, Slurp(dir.sub(name + ".out")));
  };
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/deps installs chromium";
  auto [domCode, dom] = chromium("dom", {"--dump-dom"});
  ASSERT_EQ(domCode, 0) << Slurp(dir.sub("dom.err"));
  EXPECT_NE(dom.find("id=\"overall\" data-state=\"ok\""), std::string::npos) << dom.substr(0, 3000);
  EXPECT_NE(dom.find("<span class=\"state good\" data-state=\"ok\">ok</span>"), std::string::npos);
  EXPECT_NE(dom.find("data-state=\"off\""), std::string::npos) << "the gray delivery is off";
  for (const char* series : {"cpu", "mem", "load", "netin", "netout", "delivered"}) {
    SCOPED_TRACE(series);
    const std::string tag = std::string("data-series=\"") + series + "\"";
    const size_t at = dom.find(tag);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(dom.find(tag, at + 1), std::string::npos) << "one chart per series";
    // The chart has drawn something: a line of at least two points.
    const size_t end = dom.find("</svg>", at);
    EXPECT_NE(dom.substr(at, end - at).find("<polyline"), std::string::npos) << dom.substr(at, end - at);
  }

  auto [shotCode, shotOut] = chromium("shot", {"--screenshot=" + shot});
  ASSERT_EQ(shotCode, 0) << Slurp(dir.sub("shot.err"));
  ASSERT_TRUE(fs::exists(shot)) << Slurp(dir.sub("shot.err"));
  EXPECT_GT(fs::file_size(shot), 10000u);
  std::cout << "status page screenshot: " << shot << "\n";
  expectCleanStop(*agent_);
}

}  // namespace
}  // namespace faults
