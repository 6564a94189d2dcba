// The local API and the bare-metal relay over real HTTP on loopback, forwarding to a real gRPC sink.
#include <unistd.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/config/config.h"
#include "agent/collectors/gauges.h"
#include "agent/rpc/pool.h"
#include "agent/discovery/container.h"
#include "agent/discovery/discovery.h"
#include "agent/discovery/zk/zk.h"
#include "support/processes.h"
#include "agent/http/server.h"
#include "agent/http/stats.h"
#include "agent/delivery/destination.h"
#include "agent/status/check.h"
#include "agent/status/status.h"
#include "common/clock.h"
#include "support/config_scope.h"
#include "support/fixed_random.h"
#include "support/scratch_dir.h"
#include <filesystem>
#include "support/zk_server.h"
#include "telvar3.pb.h"
#include "server.h"

using namespace agent;

namespace {

// One sink and two HTTP servers, the local API and the bare-metal relay, are set up once and
// shared by the tests of a process. The configuration is shared as well, so a test that changes it
// or cfg.json has to put it back before it ends.
class HttpApi : public ::testing::Test {
 protected:
  // The order matters: the sink must be listening before its address can be written to the file,
  // and the file must be loaded before a route forwards anything.
  static void SetUpTestSuite() {
    sink_ = new sink::SinkServer();
    // Port 0 lets the system pick a free port; address() then gives the real one.
    ASSERT_TRUE(sink_->Start("127.0.0.1:0"));
    // One folder per test process: CTest runs these tests as processes side by side, and one that
    // loaded another's file would send to the other's sink.
    cfgDir_ = ::testing::TempDir() + "/httpapi-" + std::to_string(::getpid());
    std::filesystem::create_directories(cfgDir_);
    writeConfig(cfgDir_ + "/cfg.json", "");
    agent::config::LoadConfig(cfgDir_ + "/cfg.json", false);
    port_ = testsupport::FreeLoopbackPort();
    server_ = new httplib::Server();
    http::router(*server_);
    // Binding here, not in the thread, lets a port that is taken fail the set-up at once.
    ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port_));
    // listen_after_bind blocks until the server is stopped, hence a thread for each server. The
    // loop at the end holds the tests back until both are running.
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    bmPort_ = testsupport::FreeLoopbackPort();
    bm_ = new httplib::Server();
    http::AddBareMetalRoutes(*bm_);
    ASSERT_TRUE(bm_->bind_to_port("127.0.0.1", bmPort_));
    bmThread_ = new std::thread([] { bm_->listen_after_bind(); });
    while (!server_->is_running() || !bm_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static void TearDownTestSuite() {
    // stop() makes the blocked listen call return, without which the joins would hang. The sink
    // goes last, as the routes forward to it.
    server_->stop();
    bm_->stop();
    thread_->join();
    bmThread_->join();
    sink_->Stop();
    // The error code form of remove_all does not throw, so a folder that can not be removed does
    // not end the run.
    std::error_code ec;
    std::filesystem::remove_all(cfgDir_, ec);
  }
  // A test may end with the sink still failing or refusing samples, by design or through a failed
  // ASSERT; the next one must not inherit that.
  void SetUp() override {
    sink_->Clear();
    sink_->SetFail(false);
    sink_->SetInvalid(0);
  }

  // Writes a configuration that sends straight to the sink and names a ZooKeeper address where
  // nothing answers. The listen port in it plays no part here, since the servers are bound by
  // hand. The stream is a temporary, closed at the end of the statement, so the file is complete
  // when the caller loads it.
  static void writeConfig(const std::string& path, const std::string& gray) {
    std::ofstream(path) << R"({"ip":"127.0.0.2","zk":"127.0.0.1:1","transfer":{"addr":")" << sink_->address()
                        << R"(","gray":")" << gray << R"(","timeout":5,"token":"secret-token"},
      "heartbeat":{"timeout":5},"http":{"enabled":true,"listen_port":1},
      "log":{"logdir":")" << cfgDir_ << R"(/log","loglevel":"ERROR"}})";
  }

  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  // Static because SetUpTestSuite runs without a fixture object, and pointers because the objects
  // are built there and not before main.
  static inline sink::SinkServer* sink_ = nullptr;
  static inline httplib::Server* server_ = nullptr;
  static inline httplib::Server* bm_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline std::thread* bmThread_ = nullptr;
  static inline int port_ = 0;
  static inline int bmPort_ = 0;
  static inline std::string cfgDir_;
};

TEST_F(HttpApi, FixedAnswers) {
  auto c = client();
  auto r = c.Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // rfind with position 0 matches at the start of the text only, so this compares a prefix; the
  // same form is used throughout the file.
  EXPECT_EQ(r->body.rfind("{\"/api/cache\":\"缓存查询\",\"/api/collect\":", 0), 0u) << r->body;

  r = c.Get("/api/version");
  ASSERT_TRUE(r);
  auto v = nlohmann::json::parse(r->body);
  EXPECT_EQ(v["status"], "running");
  EXPECT_EQ(v["version"], "2.3.5");
  EXPECT_EQ(v["commitNo"].get<std::string>().size(), 40u);

  r = c.Get("/api/cache?type=other");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  // The answer is a JSON string, so the quotes are part of the body.
  EXPECT_EQ(r->body, "\"No this Map\"");
  r = c.Get("/api/cache?type=proc");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(nlohmann::json::accept(r->body));

  r = c.Get("/api/collect");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_NE(r->body.find("\"kernel_log\":null"), std::string::npos);

  r = c.Get("/api/config");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body.find("secret-token"), std::string::npos) << "the token must never be shown";
  EXPECT_EQ(r->body.rfind("{\"ip\":\"127.0.0.2\",\"zk\":\"127.0.0.1:1\",\"Plugin\":null,", 0), 0u) << r->body;

  r = c.Get("/api/stats");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  auto stats = nlohmann::json::parse(r->body);
  EXPECT_TRUE(stats.contains("proc"));
  // The labels are part of the key, so the whole text has to match.
  const std::string latency =
      "telvar3.collect.plugin.current.latency{module=agent,type=gauge,interface=Update,protocol=grpc}";
  // Asserted before the next line because at() throws on a key that is absent. The key is listed
  // even while it has no values.
  ASSERT_TRUE(stats["plugin"].contains(latency)) << stats["plugin"].dump();
  EXPECT_TRUE(stats["plugin"].at(latency).empty()) << "no plugin has run";
}

// The run-time setters point the name service elsewhere at once, or answer why they cannot and
// change nothing: never a success that leaves delivery where it was.
TEST_F(HttpApi, DebugSettersTakeEffectOrChangeNothing) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  const std::string live = zk.ConnectString();
  ASSERT_TRUE(testsupport::PutServiceNode(live, "/debugroute/t1", {{"a", "10.0.0.1", 8001}}).ok());
  ASSERT_TRUE(testsupport::PutServiceNode(live, "/debugroute/t2", {{"b", "10.0.0.2", 8002}}).ok());
  // Two steps below try an ensemble that does not answer; the shorter wait keeps them quick. The
  // 4000 ms are set again at the end.
  discovery::zk::SetConnectWait(std::chrono::milliseconds(500));
  // The transfer address comes from the name service here, as on a real host.
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
    c.Transfer.Addr = "";
    c.Transfer.Ns = "/debugroute/t1";
  });
  // As in the agent, the name service runs before the routes are used (here on an ensemble that
  // does not answer).
  discovery::InitNameService(common::Background());
  auto transferAt = [] {
    auto inst = discovery::GetInstance("transferns");
    return inst ? inst->first + ":" + std::to_string(inst->second) : std::string("none");
  };
  // The rows run in order and each starts from what the one before left, so a refusal must repeat
  // the zk and ns of the row above it. Moving a row changes what the later ones have to expect.
  struct Case {
    std::string path;
    int status;
    std::string body;       // the whole answer, or its start for a refusal
    std::string zk, ns;     // the record afterwards
    std::string transfer;   // the transfer instance the name service gives afterwards ("" not checked)
  } cases[] = {
      {"/debug/zk", 400, "addr is empty", "127.0.0.1:1", "/debugroute/t1", ""},
      {"/debug/zk?addr=" + live, 200, "\"" + live + "\"", live, "/debugroute/t1", "10.0.0.1:8001"},
      {"/debug/transfer?addr=/debugroute/t2", 200, "\"/debugroute/t2\"", live, "/debugroute/t2", "10.0.0.2:8002"},
      {"/debug/transfer?addr=/debugroute/none", 503, "transfer.ns \"/debugroute/none\": no such node", live,
       "/debugroute/t2", "10.0.0.2:8002"},
      {"/debug/transfer", 400, "addr is empty", live, "/debugroute/t2", "10.0.0.2:8002"},
      {"/debug/zk?addr=127.0.0.1:1", 503, "zk \"127.0.0.1:1\": can not connect remote servers", live,
       "/debugroute/t2", "10.0.0.2:8002"},
      {"/debug/zk?addr=" + live + "/chroot", 503, "transfer.ns \"/debugroute/t2\": no such node", live,
       "/debugroute/t2", "10.0.0.2:8002"},
  };
  // The first switch to the live ensemble makes t1 readable, the next moves to t2, and the
  // refusals after that must leave both settings and the instance alone. In the last row the
  // suffix "/chroot" makes ZooKeeper look for the paths below that node, where t2 does not exist,
  // so the ensemble answers but the switch is still refused.
  for (const auto& tc : cases) {
    auto r = client().Get(tc.path);
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, tc.status) << tc.path << ": " << r->body;
    EXPECT_EQ(r->body.rfind(tc.body, 0), 0u) << tc.path << ": " << r->body;
    EXPECT_EQ(agent::config::Config()->Zk, tc.zk) << tc.path;
    EXPECT_EQ(agent::config::Config()->Transfer.Ns, tc.ns) << tc.path;
    if (!tc.transfer.empty()) EXPECT_EQ(transferAt(), tc.transfer) << tc.path;
  }
  // A change of the node's children after the switch is seen: the new node is watched.
  ASSERT_TRUE(testsupport::DeleteTree(live, "/debugroute/t2/b").ok());
  // Node b is gone and c is the one instance left, so the expected address can only come from
  // reading the children again.
  ASSERT_TRUE(testsupport::PutServiceNode(live, "/debugroute/t2", {{"c", "10.0.0.3", 8003}}).ok());
  EXPECT_TRUE(testsupport::Eventually([&] { return transferAt() == "10.0.0.3:8003"; }, std::chrono::seconds(10)))
      << transferAt();

  // The name service is stopped before the connections it uses are closed. Then the wait, the file
  // and the loaded configuration are put back for the tests that follow in this process.
  discovery::StopNameService();
  discovery::zk::CloseAll();
  discovery::zk::SetConnectWait(std::chrono::milliseconds(4000));
  writeConfig(cfgDir_ + "/cfg.json", "");
  agent::config::LoadConfig(cfgDir_ + "/cfg.json", false);
}

// Numbers and strings go out through different calls, Update and StringUpdate, so one push may
// hold only one kind. A refused body must not reach the sink even in part: the mixed row has a
// good first sample and still nothing is sent.
TEST_F(HttpApi, PushRoute) {
  struct Case {
    const char* body;
    int status;
    const char* answer;
    const char* method;  // what the sink must have received ("" for nothing)
  } cases[] = {
      {R"([{"Metric":"a.b","Endpoint":"h","Value":1.5,"Timestamp":10}])", 200, "success", "/telvar3.Transfer/Update"},
      {R"([{"Metric":"a.b","Endpoint":"h","Value":"12","Timestamp":10}])", 200, "success",
       "/telvar3.Transfer/StringUpdate"},
      {R"([{"Metric":"a","Endpoint":"h","Value":12},{"Metric":"a","Endpoint":"h","Value":"13"}])", 400,
       "value type is not unique,valid is float64 or string", ""},
      {R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":"10"}])", 400, "value type is not float64 or string", ""},
      {R"([{"Metric":"","Endpoint":"h","Value":1}])", 400, "metric and endpoint is null", ""},
      {R"([null])", 400, "metric and endpoint is null", ""},
  };
  for (const auto& c : cases) {
    // Without this the calls of earlier rows would be counted again.
    sink_->Clear();
    auto r = client().Post("/api/update", c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.answer) << c.body;
    // An empty method means a refusal; Count() without a name then takes in calls of any kind.
    if (*c.method) {
      EXPECT_EQ(sink_->Count(c.method), 1u) << c.body;
    } else {
      EXPECT_EQ(sink_->Count(), 0u) << c.body;
    }
  }
  // Forwarded as they came: nothing filled in.
  sink_->Clear();
  ASSERT_TRUE(client().Post("/api/update", R"([{"Metric":"m.x","Endpoint":"e","Value":2}])", "application/json"));
  auto reqs = sink_->Requests("/telvar3.Transfer/Update");
  ASSERT_EQ(reqs.size(), 1u);
  // tr refers to a message held by reqs, which therefore has to stay in scope.
  auto& tr = static_cast<telvar3::TransferRequest&>(*reqs[0].request);
  ASSERT_EQ(tr.metricvalues_size(), 1);
  // The body had no timestamp, and it arrives as 0 instead of the time of the push.
  EXPECT_EQ(tr.metricvalues(0).timestamp(), 0);
  // The body had no token either; the one from the transfer configuration is added.
  EXPECT_EQ(tr.token(), "secret-token");
  // A failing service: 400 with the client's error text.
  sink_->SetFail(true);
  // The same body as above, which was accepted, so the 400 comes from the service and not from the
  // checks on the input.
  auto r = client().Post("/api/update", R"([{"Metric":"m.x","Endpoint":"e","Value":2}])", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("rpc error"), std::string::npos) << r->body;
}

TEST_F(HttpApi, UploadRoute) {
  // Builds one sample as JSON text, with only the parts the route checks left open. Nothing is
  // escaped, so the arguments must not hold quotes.
  auto sample = [](const char* metric, int64_t ts, const char* tags) {
    return std::string(R"({"Metric":")") + metric + R"(","Endpoint":"h","Value":1,"Timestamp":)" +
           std::to_string(ts) + R"(,"Tags":")" + tags + "\"}";
  };
  // Each refusal has a code of its own: 110111 for the metric name, 110112 for a zero timestamp,
  // 110113 for the tags, 110107 for a missing token and 110102 for a value of the wrong type. An
  // empty list of samples is accepted, and so is a comma after the last tag.
  struct Case {
    std::string body;
    int status;
    int64_t code;
  } cases[] = {
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("app.cpu.usage", 5, "a=b") + "]}", 200, 0},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("cpu.usage", 5, "") + "]}", 400, 110111},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 0, "") + "]}", 400, 110112},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "a:b=c") + "]}", 400, 110113},
      // Tags: no "=", nothing before or after the first "=", a ":"; only the first "=" is looked at.
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "a=") + "]}", 400, 110113},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "=b") + "]}", 400, 110113},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "a") + "]}", 400, 110113},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "a:b") + "]}", 400, 110113},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "a=b,") + "]}", 200, 0},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "a=b") + "]}", 200, 0},
      {R"({"SessionId":"s","MetricValues":[)" + sample("a.b.c", 5, "") + "]}", 400, 110107},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[]})", 200, 0},
      {R"({"SessionId":"s","Token":"tk","MetricValues":[{"Value":"x"}]})", 400, 110102},
  };
  for (const auto& c : cases) {
    // The counter belongs to the process and is not reset between tests, so only its change can be
    // checked: one for each refused upload, however many samples it held, and none for an accepted
    // one.
    int64_t failedBefore = http::ThirdPartFailedNum.load();
    auto r = client().Post("/api/upload", c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body << " -> " << r->body;
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["RetCode"], c.code) << r->body;
    EXPECT_EQ(http::ThirdPartFailedNum.load() - failedBefore, c.status == 200 ? 0 : 1) << c.body;
  }
  // The uploader's own token and the agent's address reach the service.
  sink_->Clear();
  // The token "own" differs from the configured "secret-token", so the check below tells which of
  // the two was sent.
  ASSERT_TRUE(client().Post("/api/upload",
                R"({"SessionId":"s9","Token":"own","MetricValues":[)" + sample("a.b.c", 5, "") + "]}",
                "application/json"));
  auto reqs = sink_->Requests("/telvar3.Transfer/Update");
  ASSERT_EQ(reqs.size(), 1u);
  auto& tr = static_cast<telvar3::TransferRequest&>(*reqs[0].request);
  EXPECT_EQ(tr.token(), "own");
  EXPECT_EQ(tr.sessionid(), "s9");
  // Every sample refused by the service.
  sink_->SetInvalid(1);
  // The upload holds one sample and the sink calls one invalid, so nothing was taken and the route
  // answers 400.
  auto r = client().Post("/api/upload",
                         R"({"SessionId":"s","Token":"tk","MetricValues":[)" + sample("a.b.c", 5, "") + "]}",
                         "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(nlohmann::json::parse(r->body)["RetCode"], 110109) << r->body;
}

TEST_F(HttpApi, ReloadKeepsTheRunningConfigurationOnABadFile) {
  std::string path = cfgDir_ + "/cfg.json";
  // Keeps hold of the settings in force before the reload, for the comparison below.
  auto before = agent::config::Config();
  // Well-formed JSON with the size given as text, so the refusal is not one of syntax.
  std::ofstream(path) << R"({"package":{"size":"100"}})";
  auto r = client().Get("/api/reload");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("parse config file"), std::string::npos) << r->body;
  // The bad file has no ip, so taking over any part of it in place of the running settings would
  // show here.
  EXPECT_EQ(agent::config::Config()->Ip, before->Ip);
  // A good file is loaded by the same route after the failure, which also leaves cfg.json as the
  // other tests expect it.
  writeConfig(path, "");
  r = client().Get("/api/reload");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpApi, MetricsPassPromtool) {
  // Gives the page at least one sample to show, whatever the collectors have done so far.
  agent::collectors::SetGauge(agent::collectors::ProCpuUsage(), {{"cpu", "cpu0"}}, 12.5);
  auto r = client().Get("/api/metrics");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("# TYPE sys_host_cpu_usage gauge"), std::string::npos);
  // The brace after the name limits the search to sample lines; a HELP or TYPE line for the same
  // gauge would not match.
  EXPECT_EQ(r->body.find("sys_host_plugin_current_latency{"), std::string::npos);
  std::string file = cfgDir_ + "/metrics.txt";
  std::ofstream(file) << r->body;
  // Placed after the checks that need no tool, so these still count on a host without promtool.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  // promtool reads the page from its standard input, and a status other than 0 means that it found
  // fault with the format.
  EXPECT_EQ(std::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0) << r->body;
}

// The relay shares the sink and the failure counter with the local API but listens on its own port
// and has rules of its own.
TEST_F(HttpApi, BareMetalRoutes) {
  httplib::Client c("127.0.0.1", bmPort_);
  auto r = c.Get("/host");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  // The configured ip, sent as a JSON string with its quotes.
  EXPECT_EQ(r->body, "\"127.0.0.2\"");
  // No metric check here; a zero timestamp is refused and counted, an empty endpoint is not counted.
  int64_t failed = http::ThirdPartFailedNum.load();
  // The name "cpu" has a single part and passes here, where /api/upload refuses "cpu.usage".
  r = c.Post("/upload", R"({"Token":"t","MetricValues":[{"Metric":"cpu","Endpoint":"h","Value":1,"Timestamp":3}]})",
             "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  auto reqs = sink_->Requests("/telvar3.Transfer/Update");
  ASSERT_EQ(reqs.size(), 1u);
  // The relay puts its own address into the request, the configured ip with "-minihost" added.
  EXPECT_EQ(static_cast<telvar3::TransferRequest&>(*reqs[0].request).ip(), "127.0.0.2-minihost");
  // This body and the next have no token, yet the answers are about the timestamp and the
  // endpoint, not the 110107 that /api/upload gives for a missing token.
  r = c.Post("/upload", R"({"MetricValues":[{"Metric":"cpu","Endpoint":"h","Value":1,"Timestamp":0}]})",
             "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(nlohmann::json::parse(r->body)["RetCode"], 110112);
  EXPECT_EQ(http::ThirdPartFailedNum.load(), failed + 1);
  r = c.Post("/upload", R"({"MetricValues":[{"Metric":"cpu","Endpoint":"","Value":1,"Timestamp":3}]})",
             "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(nlohmann::json::parse(r->body)["RetCode"], 110103);
  EXPECT_EQ(http::ThirdPartFailedNum.load(), failed + 1);
}

// The return value is 0 for a push that was accepted and 1 otherwise; the line receives the text
// for the user, with "error: " before what the server or the connection reported.
TEST_F(HttpApi, UploadModeClient) {
  std::string line;
  EXPECT_EQ(http::UploadClient("[]", port_, line), 1);
  EXPECT_EQ(line, "invalid input []");
  std::string good = R"([{"Metric":"a.b","Endpoint":"h","Value":1.5,"Timestamp":10}])";
  EXPECT_EQ(http::UploadClient(good, port_, line), 0);
  EXPECT_EQ(line, "success");
  EXPECT_EQ(http::UploadClient(R"([{"Metric":"","Endpoint":"h","Value":1.5,"Timestamp":10}])", port_, line), 1);
  EXPECT_EQ(line, "error: metric and endpoint is null");
  // No agent listening: the address and the cause.
  const int closed = testsupport::FreeLoopbackPort();
  EXPECT_EQ(http::UploadClient(good, closed, line), 1);
  EXPECT_EQ(line, "error: connect 127.0.0.1:" + std::to_string(closed) + ": connection refused");
}

// The status route over a real delivery path to the sink: the states, the last delivery and error,
// the spool, the back-off, and the check that reads them.
TEST_F(HttpApi, StatusFollowsTheDeliveryToTheSink) {
  // Each draw gives 0, so nothing that depends on a random draw varies between runs.
  testsupport::FixedRandom noPause([](int64_t) { return 0; });
  testsupport::ScratchDir dir;
  // Turns the spool on in a scratch folder. The folder and this scope are declared before the
  // destinations and so outlive them.
  testsupport::ConfigScope scope([&](agent::config::GlobalConfig& g) {
    g.Resender.Enabled = true;
    g.Resender.Datadir = dir.sub("spool");
    g.Resender.Splittime = 60;
  });
  // The sources hold plain pointers to these objects, which must therefore live for as long as the
  // route can be asked.
  delivery::Destination main(delivery::MainTransfer()), gray(delivery::GrayTransfer());
  status::History history;
  status::Sources sources{&main, &gray, nullptr, &history};
  http::SetStatusSources(&sources);
  // Declared after the sources, this is destroyed before them, so the route lets go of its pointer
  // first, even when a failed ASSERT leaves the test early.
  struct Unset {
    ~Unset() { http::SetStatusSources(nullptr); }
  } unset;

  nlohmann::json s;
  // Fetches the status into s for the checks that follow. With exceptions off, a body that is not
  // JSON parses to a discarded value, which is no object, so the result is false and not a throw.
  auto ask = [&] {
    auto r = client().Get("/api/status");
    if (!r || r->status != 200) return false;
    s = nlohmann::json::parse(r->body, nullptr, false);
    return s.is_object();
  };
  sample::MetricValue m;
  m.set_metric("app.status.probe");
  m.set_endpoint("h");
  m.set_value(1);
  m.set_timestamp(1700000000);
  const sample::MetricList batch{m};
  auto now = [] { return common::DefaultClock().Now(); };
  // Runs the check as a monitoring command would, over HTTP, and returns its code and text: 0 for
  // ok, 1 for a warning, 2 for critical.
  auto check = [&] {
    std::string text;
    int code = status::CheckAgent(port_, std::chrono::seconds(5), text);
    return std::make_pair(code, text);
  };

  // A destination that has not delivered anything yet counts as ok, with 0 as the time of the last
  // delivery.
  ASSERT_TRUE(ask());
  EXPECT_EQ(s["state"], "ok");
  EXPECT_EQ(s["destinations"]["main"]["state"], "ok");
  EXPECT_EQ(s["destinations"]["main"]["lastDelivered"], 0);
  // The configuration has an empty gray address, so this destination is off; it still lists its
  // fields, at zero or empty.
  EXPECT_EQ(s["destinations"]["gray"], nlohmann::json({{"state", "off"}, {"lastDelivered", 0}, {"lastError", ""},
                                                       {"lastErrorTime", 0}, {"queued", 0}, {"spoolFiles", 0},
                                                       {"spoolBytes", 0}, {"spoolOldestAge", 0}}));
  EXPECT_EQ(s["pid"], static_cast<int64_t>(::getpid()));
  // The overall state was ok above all the same: a ZooKeeper that can not be reached does not
  // lower it here.
  EXPECT_EQ(s["zookeeper"]["connected"], false) << "nothing answers at 127.0.0.1:1";
  EXPECT_EQ(s["zookeeper"]["servers"], nlohmann::json::array({"127.0.0.1:1"}));

  // Taken before the delivery, so the time reported can not be smaller, even if the second changes
  // in between.
  const int64_t before = now();
  main.Deliver(batch, now(), 1);
  ASSERT_TRUE(ask());
  EXPECT_EQ(s["state"], "ok");
  EXPECT_GE(s["destinations"]["main"]["lastDelivered"].get<int64_t>(), before);
  EXPECT_EQ(check().first, 0) << check().second;

  // The sink refuses: three attempts fail, the batch is spooled, the main delivery is failing.
  sink_->SetFail(true);
  main.Deliver(batch, now(), 1);
  ASSERT_TRUE(ask());
  EXPECT_EQ(s["state"], "critical");
  EXPECT_EQ(s["destinations"]["main"]["state"], "failing");
  // The error text comes from the sink and is reused below to check the first problem word for
  // word.
  const std::string err = s["destinations"]["main"]["lastError"];
  EXPECT_NE(err.find("sink: failure requested"), std::string::npos) << err;
  // The batch that could not be sent makes one file in the spool.
  EXPECT_EQ(s["destinations"]["main"]["spoolFiles"], 1);
  EXPECT_GT(s["destinations"]["main"]["spoolBytes"].get<int64_t>(), 0);
  ASSERT_FALSE(s["problems"].empty());
  EXPECT_EQ(s["problems"][0], "main delivery failing: " + err);
  auto [code, text] = check();
  EXPECT_EQ(code, 2) << text;
  EXPECT_EQ(text.rfind("CRITICAL - main delivery failing: ", 0), 0u) << text;

  // Back: the main delivery is ok, the spool not yet resent is a warning.
  sink_->SetFail(false);
  // One success is enough to end the failing state. Nothing in this test resends the spool, so the
  // file from the failed delivery stays and becomes the one problem left.
  main.Deliver(batch, now(), 1);
  ASSERT_TRUE(ask());
  EXPECT_EQ(s["state"], "warning");
  EXPECT_EQ(s["destinations"]["main"]["state"], "ok");
  EXPECT_EQ(s["problems"].size(), 1u);
  EXPECT_EQ(s["problems"][0].get<std::string>().rfind("spool holds 1 file (", 0), 0u) << s["problems"];
  std::tie(code, text) = check();
  EXPECT_EQ(code, 1) << text;

  // Failing again until the evaluation opens the back-off window: critical while it lasts.
  main.EvaluateBackoff(now());  // counts afresh: the successes above keep a window shut
  sink_->SetFail(true);
  // The evaluation just before started a new count, so this failure is the only result the next
  // one sees and the window opens.
  main.Deliver(batch, now(), 1);
  // One reading serves both the evaluation and the comparison; a second call to now() could fall
  // in the next second and break the exact match with opened + 30.
  const int64_t opened = now();
  main.EvaluateBackoff(opened);
  ASSERT_TRUE(ask());
  EXPECT_EQ(s["destinations"]["main"]["state"], "backoff");
  EXPECT_EQ(s["destinations"]["main"]["backoffUntil"], opened + 30);
  EXPECT_EQ(s["state"], "critical");
  // The first problem names the back-off now, although the spool still holds files.
  EXPECT_EQ(s["problems"][0].get<std::string>().rfind("main delivery backoff: ", 0), 0u) << s["problems"];

  // The page shows the same state, on the loopback listener.
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page carries the states in data-state attributes, so the overall state and that of the
  // destination can be found without depending on the wording shown.
  EXPECT_NE(page->body.find("id=\"overall\" data-state=\"critical\""), std::string::npos);
  EXPECT_NE(page->body.find("data-state=\"backoff\""), std::string::npos);
  sink_->SetFail(false);
}

}  // namespace
