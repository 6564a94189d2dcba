// The agent's trust boundaries, held by the built binary: requests whose framing is ambiguous end
// their connection, control routes answer only root and the agent's user, what was planted in the
// spool or the plugin directory is never read or run, and a ZooKeeper record that names no host and
// port is never dialed.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/faults/fixture.h"
#include "server.h"
#include "support/listener.h"
#include "support/raw_http.h"
#include "support/script_server.h"

namespace faults {
namespace {

constexpr uid_t kNobody = 65534;

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

// Waits until `host`:`port` accepts connections.
bool accepting(const std::string& host, int port) {
  return Eventually([&] { return testsupport::RawConnection(host, port).connected(); }, 60s);
}

class TrustEndToEnd : public AgentFaults {
 protected:
  // Starts the agent of `c`, with `extra` merged into its configuration, and waits for its API.
  void start(const testsupport::AgentConfig& c, const Json& extra = Json::object()) {
    port_ = c.httpPort;
    Json j = Json::parse(testsupport::AgentConfigJson(c));
    j.merge_patch(extra);
    fs::create_directories(c.logdir);
    std::ofstream(dir.sub("agent.json")) << j.dump(2);
    agentNames.push_back("agent");
    agent_ = std::make_unique<Child>(std::vector<std::string>{AGENT_BINARY, "-c", dir.sub("agent.json")},
                                     dir.sub("agent.out"), dir.sub("agent.err"));
    ASSERT_TRUE(apiUp(port_)) << report();
  }

  std::string logs() { return testsupport::AllLogs(dir.sub("log")); }

  int port_ = 0;
  std::unique_ptr<Child> agent_;
};

// A policy of plugins handed out by a heartbeat service of the test's own, the scripts served over
// HTTP on loopback, and a transfer service that records what arrives.
class PluginPolicy {
 public:
  explicit PluginPolicy(const std::string& zk, const std::string& ns) : ok_(transfer.Start("127.0.0.1:0") &&
                                                                           heartbeat.Start("127.0.0.1:0")) {
    ok_ = ok_ &&
          testsupport::PutServiceNode(zk, ns + "/transfer", {{"t", "127.0.0.1", uint32_t(transfer.port())}}).ok() &&
          testsupport::PutServiceNode(zk, ns + "/heartbeat", {{"h", "127.0.0.1", uint32_t(heartbeat.port())}}).ok();
  }
  bool ok() const { return ok_; }

  struct Plugin {
    std::string name, body;
    int64_t timeout = 5;
  };
  // Hands out the plugins: each body under its name, run every second, its output numeric samples.
  void hand(const std::vector<Plugin>& plugins) {
    telvar3::AgentPluginsResponse answer;
    int64_t id = 0;
    for (const auto& plugin : plugins) {
      scripts.put(plugin.name, plugin.body);
      auto* p = answer.add_items();
      p->set_id(++id);
      p->set_frequency(1);
      p->set_scriptname(plugin.name);
      p->set_scriptmd5(testsupport::Md5Hex(plugin.body));
      p->set_metricname("app.trust." + std::to_string(id));
      p->set_reporttype(0);
      p->set_scripttimeout(plugin.timeout);
    }
    heartbeat.SetPluginsAnswer(answer);
  }

  // The configuration that takes the policy from the heartbeat service every second.
  Json settings(const std::string& pluginDir) const {
    return {{"heartbeat", {{"enabled", true}, {"interval", 1}}},
            {"plugin", {{"dir", pluginDir}, {"wget", scripts.base()}}}};
  }

  sink::SinkServer transfer, heartbeat;
  testsupport::ScriptServer scripts;

 private:
  bool ok_;
};

// Whether process `pid` is still the program whose command line is `cmdline` (NUL-separated).
bool alive(pid_t pid, const std::string& cmdline) {
  if (pid <= 0) return false;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
  return Slurp("/proc/" + std::to_string(pid) + "/cmdline") == cmdline;
}

std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream in(Slurp(path));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST_F(TrustEndToEnd, AmbiguousFramingIsAnswered400AndEndsTheConnection) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto c = config(zk.ConnectString());
  c.ip = "127.0.0.2";  // the host-address listener, beside the loopback one
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(accepting(c.ip, port_)) << report();

  // Each request is followed on its connection by one the agent would answer if it read on.
  const std::string next = get("/api/version");
  const std::string longText(9000, 'a');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"repeated equal Content-Length",
       "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n[]"},
      {"repeated differing Content-Length",
       "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n[]"},
      {"non-numeric Content-Length", "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2x\r\n\r\n[]"},
      {"signed Content-Length", "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: +2\r\n\r\n[]"},
      {"Content-Length beside Transfer-Encoding",
       "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n[]\r\n0\r\n\r\n"},
      {"body on a GET", "GET /api/version HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n[]"},
      {"header line over 8 KiB", "GET /api/version HTTP/1.1\r\nHost: a\r\nX-Long: " + longText + "\r\n\r\n"},
  };
  for (const auto& k : cases) {
    for (const std::string& host : {std::string("127.0.0.1"), c.ip}) {
      SCOPED_TRACE(std::string(k.name) + " to " + host);
      testsupport::RawConnection conn(host, port_);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send(k.request + next));
      const std::string answer = conn.ReadAnswer();
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_TRUE(conn.ReadUntilClosed(10s)) << "the connection stays open after the refusal";
      EXPECT_EQ(conn.got, "") << "what followed the refused request was answered";
    }
  }

  // The same follower after well-framed requests is answered, on both listeners.
  for (const std::string& host : {std::string("127.0.0.1"), c.ip}) {
    SCOPED_TRACE(host);
    testsupport::RawConnection conn(host, port_);
    ASSERT_TRUE(conn.connected());
    conn.Send("POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n[]" + get("/api/version") + next);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, ControlRoutesAnswerOtherUsers403AndChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the requests are also made as the user nobody (uid 65534)";
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  const std::string zkAddr = zk.ConnectString();
  auto sink = startSink(zkAddr, "sink");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());
  ASSERT_NO_FATAL_FAILURE(start(config(zkAddr)));

  // The status code curl got for one request made as `uid` (0: no answer), with the answer's body.
  int requests = 0;
  std::string answerBody;
  auto statusAs = [&](uid_t uid, const std::string& path, const std::string& body) {
    const std::string name = "curl" + std::to_string(++requests);
    // The answer and then its code on standard output, a file opened before the user changes.
    std::vector<std::string> argv = {"/usr/bin/curl", "-q",         "-s", "-w", "\n%{http_code}", "--max-time",
                                     "20",            "http://127.0.0.1:" + std::to_string(port_) + path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    Child::Options opts;
    if (uid != 0) {
      opts.beforeExec = [uid] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
          return 126;
        return 0;
      };
    }
    Child curl(argv, dir.sub(name + ".out"), dir.sub(name + ".err"), std::move(opts));
    EXPECT_EQ(curl.ExitCode(30s), 0) << Slurp(dir.sub(name + ".err"));
    const std::string out = Slurp(dir.sub(name + ".out"));
    const size_t nl = out.rfind('\n');
    answerBody = out.substr(0, nl == std::string::npos ? 0 : nl);
    return nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  };
  // Where the agent looks for its services, as /api/config shows it.
  auto lookingAt = [&] {
    Answer a = Call(port_, "GET", "/api/config");
    Json j = Json::parse(a.body, nullptr, false);
    if (!j.is_object() || !j["transfer"].is_object()) return "no configuration: " + a.body;
    return "zk " + j["zk"].dump() + ", transfer.ns " + j["transfer"]["ns"].dump();
  };
  const std::string before = lookingAt();
  ASSERT_EQ(before, "zk " + Json(zkAddr).dump() + ", transfer.ns " + Json(ns() + "/transfer").dump());

  const std::string push = PushBody({{"trust.push", "", std::time(nullptr), 1}}, "pushed");
  struct Case {
    std::string path;
    std::string body;
    bool control;
  } cases[] = {
      // Setters point at what the agent already uses, so that root's requests change nothing either.
      {"/debug/zk?addr=127.0.0.1:1", "", true},
      {"/debug/transfer?addr=/elsewhere", "", true},
      {"/api/reload", "", true},
      {"/debug/pprof/", "", true},
      {"/api/version", "", false},
      {"/api/update", push, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const int asNobody = statusAs(kNobody, k.path, k.body);
    if (k.control) {
      EXPECT_EQ(asNobody, 403) << answerBody;
      const std::string line = "refused " + k.path.substr(0, k.path.find('?')) + " to 127.0.0.1:";
      EXPECT_TRUE(Eventually([&] { return logs().find(line) != std::string::npos; })) << line << "\n" << report();
    } else {
      EXPECT_EQ(asNobody, 200) << answerBody;
    }
  }
  EXPECT_EQ(lookingAt(), before) << "a refused setter changed where the agent looks";
  EXPECT_EQ(logs().find("name service now"), std::string::npos) << report();

  // Root is served; the setters are given the addresses in use.
  const struct {
    std::string path, body;
  } asRoot[] = {
      {"/debug/zk?addr=" + zkAddr, ""}, {"/debug/transfer?addr=" + ns() + "/transfer", ""},
      {"/api/reload", ""},              {"/debug/pprof/", ""},
      {"/api/version", ""},             {"/api/update", push},
  };
  for (const auto& r : asRoot) EXPECT_EQ(statusAs(0, r.path, r.body), 200) << r.path << ": " << answerBody;
  EXPECT_EQ(lookingAt(), before);
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, AFifoInTheSpoolIsRemovedAndBlocksNeitherResendNorStop) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto sink = startSink(zk.ConnectString(), "sink");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());

  // Spool files are named by the second they were started; they are resent newest first, so the
  // FIFO between two files is reached before the older one.
  auto c = config(zk.ConnectString());
  fs::create_directories(c.spool);
  fs::permissions(c.spool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const int64_t now = std::time(nullptr);
  std::set<std::string> spooled;
  for (int64_t age : {100, 50}) {
    std::ofstream f(c.spool + "/" + std::to_string(now - age));
    for (int i = 0; i < 3; ++i) {
      const Sample s{"trust.spooled.age" + std::to_string(age), "i=" + std::to_string(i), now - age, double(i)};
      f << Json::parse(PushBody({s}, "spooled"))[0].dump() << "\n";
      spooled.insert(SampleKeyOf(s, "spooled"));
    }
  }
  const std::string fifo = c.spool + "/" + std::to_string(now - 75);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

  ASSERT_NO_FATAL_FAILURE(start(c));
  std::set<std::string> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = testsupport::UploadedKeys(sink->Out());
        return std::includes(got.begin(), got.end(), spooled.begin(), spooled.end());
      },
      120s))
      << report({sink.get()});
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
  EXPECT_NE(logs().find(fifo + " is not a regular file with one link: removed"), std::string::npos) << report();
  EXPECT_TRUE(Eventually([&] { return testsupport::SpoolFiles(c.spool).empty(); })) << "resent files are taken away";

  // Within the 15 s the service unit gives a clean stop.
  ASSERT_TRUE(agent_->Running());
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->ExitCode(15s), 0) << report();
}

TEST_F(TrustEndToEnd, RecordsThatAreNotAHostAndPortAreNeverDialed) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  // Registered by the test, beside the records that must be skipped.
  testsupport::Sink sink(dir.path(), "sink", "");
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  testsupport::Listener tcp;
  testsupport::Listener local(dir.sub("x.sock"));
  ASSERT_GT(tcp.Port(), 0);
  ASSERT_TRUE(local.Listening());
  const std::string svc = ns() + "/transfer";
  ASSERT_TRUE(testsupport::PutServiceNode(zk.ConnectString(), svc,
                                          {{"good", "127.0.0.1", uint32_t(sink.Port())},
                                           {"local", "unix:" + dir.sub("x.sock"), 80},
                                           {"prefixed", "ipv4:127.0.0.1", uint32_t(tcp.Port())}})
                  .ok());

  ASSERT_NO_FATAL_FAILURE(start(config(zk.ConnectString())));
  // Each batch goes to an instance picked at random: with the bad records among them, some of ten
  // batches would have gone their way.
  ASSERT_TRUE(Eventually([&] { return testsupport::SinkUploads(sink.Out()).size() >= 10; }, 120s))
      << report({&sink});
  const std::string log = logs();
  for (const char* child : {"local", "prefixed"}) {
    EXPECT_NE(log.find("parse name node[" + svc + "/" + child + "]'s content fail:"), std::string::npos)
        << child << "\n" << report();
  }
  EXPECT_EQ(log.find("parse name node[" + svc + "/good]"), std::string::npos);
  EXPECT_FALSE(tcp.Contacted()) << "the ipv4: record was dialed";
  EXPECT_FALSE(local.Contacted()) << "the unix: record was dialed";
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, OnlyPluginCodeCheckedAgainstItsDigestRuns) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  sink::SinkServer transfer, heartbeat;
  ASSERT_TRUE(transfer.Start("127.0.0.1:0"));
  ASSERT_TRUE(heartbeat.Start("127.0.0.1:0"));
  ASSERT_TRUE(testsupport::PutServiceNode(zk.ConnectString(), ns() + "/transfer",
                                          {{"t", "127.0.0.1", uint32_t(transfer.port())}})
                  .ok());
  ASSERT_TRUE(testsupport::PutServiceNode(zk.ConnectString(), ns() + "/heartbeat",
                                          {{"h", "127.0.0.1", uint32_t(heartbeat.port())}})
                  .ok());
  testsupport::ScriptServer scripts;

  // Each script, when run, appends a line to its marker file.
  const std::string pluginDir = dir.sub("plugins/");
  auto marker = [&](const std::string& name) { return dir.sub("ran." + name); };
  auto item = [&](int64_t id, const std::string& name, const std::string& body, const std::string& md5) {
    scripts.put(name, body);
    telvar3::AgentPluginsResponse::Item p;
    p.set_id(id);
    p.set_frequency(1);
    p.set_scriptname(name);
    p.set_scriptmd5(md5);
    p.set_metricname("app.trust." + std::to_string(id));
    p.set_reporttype(0);
    p.set_scripttimeout(5);
    return p;
  };
  const std::string unsigned_ = "#!/bin/sh\necho x >> " + marker("nodigest") + "\necho '[]'\n";
  // The planted link's target has the very content the digest names: only the kind of file tells.
  // Run through the link, it reports so.
  const std::string linked = "#!/bin/sh\nif [ -L \"$0\" ]; then echo x >> " + marker("through-link") +
                             "; else echo x >> " + marker("linked") + "; fi\necho '[]'\n";
  const std::string valid = "#!/bin/sh\necho x >> " + marker("valid") + "\necho '[{\"Value\": 5}]'\n";
  fs::create_directories(pluginDir);
  fs::permissions(pluginDir, fs::perms::owner_all);
  const std::string target = dir.sub("elsewhere.sh");
  std::ofstream(target) << linked;
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(target, pluginDir + "linked.sh");

  telvar3::AgentPluginsResponse answer;
  *answer.add_items() = item(1, "nodigest.sh", unsigned_, "");
  *answer.add_items() = item(2, "linked.sh", linked, testsupport::Md5Hex(linked));
  *answer.add_items() = item(3, "valid.sh", valid, testsupport::Md5Hex(valid));
  heartbeat.SetPluginsAnswer(answer);

  auto c = config(zk.ConnectString());
  ASSERT_NO_FATAL_FAILURE(start(c, {{"heartbeat", {{"enabled", true}, {"interval", 1}}},
                                    {"plugin", {{"dir", pluginDir}, {"wget", scripts.base()}}}}));
  auto lines = [](const std::string& path) {
    const std::string text = Slurp(path);
    return std::count(text.begin(), text.end(), '\n');
  };
  auto arrived = [&] {
    for (const auto& r : transfer.Requests("/telvar3.Transfer/Update")) {
      for (const auto& m : dynamic_cast<const telvar3::TransferRequest&>(*r.request).metricvalues())
        if (m.metric() == "app.trust.3" && m.value() == 5) return true;
    }
    return false;
  };
  // Both checked plugins have run more than once: the unchecked one had its turns too.
  ASSERT_TRUE(Eventually([&] { return lines(marker("valid")) >= 2 && lines(marker("linked")) >= 2 && arrived(); },
                         90s))
      << report();
  EXPECT_FALSE(fs::exists(marker("nodigest"))) << "an item without a digest ran";
  EXPECT_EQ(scripts.hits("nodigest.sh"), 0);
  EXPECT_FALSE(fs::exists(marker("through-link"))) << "the planted link's target ran";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pluginDir + "linked.sh"))) << "the link was not replaced";
  EXPECT_EQ(Slurp(target), linked) << "written through the link";
  EXPECT_EQ(StatsCounter(port_, "plugin", "telvar3.collect.plugin.nodigest.num"), 1);
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, APostWithoutALengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto c = config(zk.ConnectString());
  c.ip = "127.0.0.2";
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(accepting(c.ip, port_)) << report();
  struct Case {
    const char* path;
    const char* answer;  // the route's answer to an empty body
  } cases[] = {
      {"/api/update", "HTTP/1.1 400 "},
      {"/api/upload", "HTTP/1.1 400 "},
      {"/no/such/route", "HTTP/1.1 404 "},
  };
  for (const auto& k : cases) {
    for (const std::string& host : {std::string("127.0.0.1"), c.ip}) {
      SCOPED_TRACE(std::string(k.path) + " on " + host);
      testsupport::RawConnection conn(host, port_);
      ASSERT_TRUE(conn.connected());
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(conn.Send(std::string("POST ") + k.path + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n\r\n"));
      const std::string answer = conn.ReadAnswer(2s);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
      EXPECT_EQ(answer.rfind(k.answer, 0), 0u) << answer;
      // The connection is kept and reads the next request as one.
      ASSERT_TRUE(conn.Send(get("/api/version")));
      EXPECT_EQ(conn.ReadAnswer(2s).rfind("HTTP/1.1 200 ", 0), 0u);
    }
  }
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, TrickledBodiesFromTheNetworkNeitherHoldTheBudgetNorTheirConnections) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto sink = startSink(zk.ConnectString(), "sink");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());
  auto c = config(zk.ConnectString());
  c.ip = "127.0.0.2";
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_TRUE(accepting(c.ip, port_)) << report();
  // The push must go through: the transfer service is found first.
  const std::string push = PushBody({{"trust.trickle", "", std::time(nullptr), 1}}, "pushed");
  ASSERT_TRUE(Eventually([&] { return Call(port_, "POST", "/api/update", push).status == 200; }, 60s)) << report();

  // Four bodies of 8 MiB announced from the host address (the whole default budget), sent a byte a second.
  std::vector<std::unique_ptr<testsupport::RawConnection>> trickled;
  for (int i = 0; i < 4; ++i) {
    trickled.push_back(std::make_unique<testsupport::RawConnection>(c.ip, port_));
    ASSERT_TRUE(trickled.back()->connected());
    ASSERT_TRUE(trickled.back()->Send("POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                      std::to_string(8 << 20) + "\r\n\r\n["));
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    for (auto& t : trickled) t->Send(" ");
    const Answer a = Call(port_, "POST", "/api/update", push);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_LT(a.took, 3s);
  }
  // A body slower than 500 bytes a second is dropped within its 10-s window, well before the 30-s deadline.
  std::vector<bool> closed(trickled.size(), false);
  while (std::chrono::steady_clock::now() - started < 25s &&
         std::count(closed.begin(), closed.end(), true) < static_cast<long>(closed.size())) {
    for (size_t i = 0; i < trickled.size(); ++i) {
      if (!closed[i]) closed[i] = !trickled[i]->Send(" ") || !trickled[i]->ReadSome(250ms);
    }
  }
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 4) << "trickled bodies still held after 25 s";
  for (auto& t : trickled) EXPECT_EQ(t->got, "") << "a dropped body is not answered";
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, PluginOutputCannotForgeALogLine) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  PluginPolicy policy(zk.ConnectString(), ns());
  ASSERT_TRUE(policy.ok());
  const std::string forged = "[2026-01-01 00:00:00.000000] [ERROR] [main] forged";
  policy.hand({{"forge.sh", "#!/bin/sh\nprintf '" + forged + "\\n\\001\\033[2J" + forged + "\\n'\n"}});
  ASSERT_NO_FATAL_FAILURE(start(config(zk.ConnectString()), policy.settings(dir.sub("plugins/"))));
  ASSERT_TRUE(Eventually([&] { return logs().find("json.Unmarshal stdout of") != std::string::npos; }, 60s))
      << report();
  const std::string text = logs();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a log line starts with the plugin's forgery";
  }
  EXPECT_EQ(text.find('\x01'), std::string::npos) << "a control byte went into the log as it came";
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a control byte went into the log as it came";
  EXPECT_NE(text.find("\\n\\x01\\x1b[2J"), std::string::npos) << report();
  expectCleanStop(*agent_);
}

TEST_F(TrustEndToEnd, NothingAPluginStartsOutlivesItsRunOrTheAgent) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  PluginPolicy policy(zk.ConnectString(), ns());
  ASSERT_TRUE(policy.ok());
  // Each run starts a sleeper in a session of its own (out of the run's process group) and writes
  // down its pid; one script ends at once, the other overruns its limit and is killed.
  auto script = [&](const std::string& pids, const char* rest) {
    return "#!/bin/sh\nsetsid sleep 4321 </dev/null >/dev/null 2>&1 &\necho $! >> " + pids + "\n" + rest;
  };
  const std::string ended = dir.sub("ended.pids"), overran = dir.sub("overran.pids");
  policy.hand({{"ends.sh", script(ended, "echo '[]'\n")}, {"overruns.sh", script(overran, "sleep 60\n"), 1}});
  ASSERT_NO_FATAL_FAILURE(start(config(zk.ConnectString()), policy.settings(dir.sub("plugins/"))));
  const std::string sleeper("sleep\0" "4321\0", 11);
  ASSERT_TRUE(Eventually([&] { return pidsIn(ended).size() >= 2 && pidsIn(overran).size() >= 2; }, 60s)) << report();
  for (const auto& file : {ended, overran}) {
    SCOPED_TRACE(file);
    const auto pids = pidsIn(file);
    for (pid_t pid : pids) EXPECT_TRUE(Eventually([&] { return !alive(pid, sleeper); }, 10s)) << pid << "\n" << report();
  }
  // The runs go on; what the last ones started ends with the agent.
  ASSERT_TRUE(agent_->Running());
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->ExitCode(30s), 0) << report();
  for (const auto& file : {ended, overran}) {
    for (pid_t pid : pidsIn(file)) EXPECT_FALSE(alive(pid, sleeper)) << file << ": " << pid << " outlived the agent";
  }
}

}  // namespace
}  // namespace faults
