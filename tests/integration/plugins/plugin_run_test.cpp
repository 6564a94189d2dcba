#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/config/config.h"
#include "agent/delivery/destination.h"
#include "agent/plugins/plugin.h"
#include "common/file.h"
#include "server.h"
#include "support/eventually.h"
#include "support/script_server.h"
#include "agent/discovery/container.h"

namespace fs = std::filesystem;
using testsupport::Eventually;
using agent::plugins::PluginItem;
using agent::plugins::PluginRun;

namespace {

std::string readAll(const std::string& path) { return common::ReadFile(path).value_or(""); }

// A process that is gone or only waits to be reaped.
bool alive(pid_t pid) {
  auto stat = common::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}



constexpr const char* kUpdate = "/telvar3.Transfer/Update";
constexpr const char* kStringUpdate = "/telvar3.Transfer/StringUpdate";

class PluginRunTest : public ::testing::Test {
 protected:
  // One sink for the whole suite: the transfer client keeps its connection to the address.
  static void SetUpTestSuite() {
    sinkServer = new sink::SinkServer();
    ASSERT_TRUE(sinkServer->Start("127.0.0.1:0"));
  }
  static void TearDownTestSuite() {
    sinkServer->Stop();
    delete sinkServer;
    sinkServer = nullptr;
  }

  void SetUp() override {
    sink_.Clear();
    char tmpl[] = "/tmp/plugins-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/scripts/";  // created by the first run
    agent::config::GlobalConfig cfg;
    cfg.Ip = "127.0.0.2";
    cfg.Transfer.Addr = sink_.address();
    cfg.Transfer.Timeout = 5;
    cfg.Plugin.Dir = dir_;
    cfg.Plugin.Wget = http_.base();
    agent::config::SetConfig(std::make_shared<agent::config::GlobalConfig>(cfg));
    // In the agent plugin samples go to the outbox; here each run's samples go straight to the
    // destinations, one call each, so that every run's output is seen at the sink at once.
    agent::plugins::SetSampleSink([](agent::sample::MetricList v) {
      static auto* main = new agent::delivery::Destination(agent::delivery::MainTransfer());
      static auto* gray = new agent::delivery::Destination(agent::delivery::GrayTransfer());
      for (auto* d : {main, gray}) {
        if (d->Configured()) (void)d->SendOnce(v);
      }
    });
  }
  void TearDown() override {
    agent::plugins::SetSampleSink({});
    std::error_code ec;
    fs::remove_all(root_, ec);
    agent::config::SetConfig(std::make_shared<agent::config::GlobalConfig>());
  }

  // A plugin of one script served by the HTTP server, with its correct digest.
  PluginItem served(const std::string& name, const std::string& body, int64_t reportType, int64_t timeout = 10) {
    http_.put(name, body);
    PluginItem p;
    p.set_id(1);
    p.set_frequency(60);
    p.set_scriptname(name);
    p.set_scriptmd5(testsupport::Md5Hex(body));
    p.set_metricname("app.custom");
    p.set_reporttype(reportType);
    p.set_scripttimeout(timeout);
    return p;
  }
  static int64_t failed(const std::string& scriptName) {
    auto m = agent::plugins::GetFailedNumMap();
    auto it = m.find(scriptName);
    return it == m.end() ? 0 : it->second;
  }
  std::vector<telvar3::TransferRequest> updates() {
    std::vector<telvar3::TransferRequest> out;
    for (auto& r : sink_.Requests(kUpdate)) out.push_back(dynamic_cast<const telvar3::TransferRequest&>(*r.request));
    return out;
  }
  std::vector<telvar3::TransferStringRequest> stringUpdates() {
    std::vector<telvar3::TransferStringRequest> out;
    for (auto& r : sink_.Requests(kStringUpdate))
      out.push_back(dynamic_cast<const telvar3::TransferStringRequest&>(*r.request));
    return out;
  }

  std::string root_;
  std::string dir_;
  testsupport::ScriptServer http_;
  static sink::SinkServer* sinkServer;
  sink::SinkServer& sink_ = *sinkServer;
};

sink::SinkServer* PluginRunTest::sinkServer = nullptr;

TEST_F(PluginRunTest, MissingScriptIsDownloadedMadeExecutableRunAndReported) {
  auto p = served("num.sh",
                  "#!/bin/sh\n"
                  "echo '[{\"metric\":\"ignored\",\"VALUE\":3.5,\"tags\":\"k=v\",\"Endpoint\":\"x\","
                  "\"MetricType\":\"counter\",\"Timestamp\":7,\"Frequency\":9}]'\n",
                  0);
  p.set_frequency(30);
  int64_t before = agent::plugins::PluginProcesNum.load();
  PluginRun(p);

  struct stat st;
  ASSERT_EQ(stat((dir_ + "num.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(http_.hits("num.sh"), 1);
  EXPECT_EQ(agent::plugins::PluginProcesNum.load() - before, 1);
  EXPECT_EQ(failed("num.sh"), 0);

  auto got = updates();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].metricvalues_size(), 2);
  const auto& v = got[0].metricvalues(0);
  EXPECT_EQ(v.metric(), "app.custom");
  EXPECT_EQ(v.endpoint(), "127.0.0.2");
  EXPECT_EQ(v.value(), 3.5);
  EXPECT_EQ(v.tags(), "k=v");
  EXPECT_EQ(v.metrictype(), "counter");
  EXPECT_EQ(v.frequency(), 30);
  const auto& t = got[0].metricvalues(1);
  EXPECT_EQ(t.metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(t.value(), 1);
  EXPECT_EQ(t.tags(), "plugin=app.custom");
  EXPECT_EQ(t.endpoint(), "127.0.0.2");
  EXPECT_EQ(t.frequency(), 30);
  EXPECT_EQ(t.metrictype(), "");
  EXPECT_EQ(t.timestamp(), v.timestamp());
  EXPECT_NEAR(static_cast<double>(v.timestamp()), static_cast<double>(time(nullptr)), 5);

  // The file is there with its digest now: the next run does not download it again.
  PluginRun(p);
  EXPECT_EQ(http_.hits("num.sh"), 1);
  EXPECT_EQ(updates().size(), 2u);
}

TEST_F(PluginRunTest, GrayServiceGetsTheNumericBatchToo) {
  agent::discovery::NameNodeContent rec;
  rec.set_ip("127.0.0.1");
  rec.set_port(static_cast<uint32_t>(sink_.port()));
  agent::discovery::nameContainer().SetName("transfergray", "/transfergray/node-1", rec);
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.Transfer.Gray = "transfergray"; });
  PluginRun(served("gray.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 0));
  agent::discovery::nameContainer().ClearNameValues("transfergray");
  auto got = updates();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.metricvalues_size(), 2);
}

TEST_F(PluginRunTest, ReportTypesAndOutputs) {
  struct Case {
    const char* name;
    std::string body;
    int64_t reportType;
    size_t updates;        // Update calls
    int samples;           // samples in the Update call
    size_t stringUpdates;  // StringUpdate calls
    int64_t failures;
    int64_t decoded;  // added to PluginProcesNum
  } cases[] = {
      {"empty.sh", "#!/bin/sh\necho '[]'\n", 0, 1, 1, 0, 0, 0},
      {"null.sh", "#!/bin/sh\necho null\n", 0, 1, 1, 0, 0, 0},
      {"two.sh", "#!/bin/sh\necho '[{\"Value\":1},{\"value\":2,\"Tags\":\"a=b\"}]'\n", 0, 1, 3, 0, 0, 2},
      {"stderr.sh", "#!/bin/sh\necho oops >&2\necho '[{\"Value\":1}]'\n", 0, 1, 2, 0, 0, 1},
      {"notjson0.sh", "#!/bin/sh\necho 'hello'\n", 0, 0, 0, 0, 1, 0},
      // A wrong type fails the run, but the entries were decoded and count.
      {"badtype.sh", "#!/bin/sh\necho '[{\"Value\":\"3\"},{\"Value\":4}]'\n", 0, 0, 0, 0, 1, 2},
      {"text.sh", "#!/bin/sh\necho '[{\"value\":\"up\",\"tags\":\"t=1\"}]'\n", 1, 0, 0, 1, 0, 0},
      {"notjson1.sh", "#!/bin/sh\necho 'hello'\n", 1, 0, 0, 0, 0, 0},
      {"none.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 2, 0, 0, 0, 0, 0},
      {"illegal.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 5, 0, 0, 0, 0, 0},
      {"exit3.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\nexit 3\n", 0, 0, 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Clear();
    int64_t before = agent::plugins::PluginProcesNum.load();
    PluginRun(served(c.name, c.body, c.reportType));
    auto got = updates();
    ASSERT_EQ(got.size(), c.updates);
    if (c.updates) {
      ASSERT_EQ(got[0].metricvalues_size(), c.samples);
      const auto& last = got[0].metricvalues(c.samples - 1);
      EXPECT_EQ(last.metric(), "sys.host.plugin.timeout");
      EXPECT_EQ(last.value(), 1);
      for (const auto& v : got[0].metricvalues()) EXPECT_EQ(v.endpoint(), "127.0.0.2");
    }
    EXPECT_EQ(stringUpdates().size(), c.stringUpdates);
    EXPECT_EQ(failed(c.name), c.failures);
    EXPECT_EQ(agent::plugins::PluginProcesNum.load() - before, c.decoded);
  }

  sink_.Clear();
  PluginRun(served("text2.sh", "#!/bin/sh\necho '[{\"Metric\":\"m\",\"Value\":\"up\",\"Tags\":\"t=1\"}]'\n", 1));
  auto text = stringUpdates();
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(text[0].metricvalues_size(), 1);
  EXPECT_EQ(text[0].metricvalues(0).metric(), "app.custom");
  EXPECT_EQ(text[0].metricvalues(0).value(), "up");
  EXPECT_EQ(text[0].metricvalues(0).tags(), "t=1");
  EXPECT_EQ(text[0].metricvalues(0).endpoint(), "127.0.0.2");
}

TEST_F(PluginRunTest, ScriptsThatAreNotRun) {
  const std::string marker = root_ + "/ran";
  const std::string body = "#!/bin/sh\ntouch " + marker + "\necho '[]'\n";
  struct Case {
    const char* what;
    std::function<PluginItem()> make;
    int downloads;  // requests the HTTP server sees
  } cases[] = {
      {"digest of the download differs",
       [&] {
         auto p = served("tampered.sh", body, 0);
         p.set_scriptmd5(testsupport::Md5Hex("what the platform meant"));
         return p;
       },
       1},
      {"download answered 404",
       [&] {
         auto p = served("missing.sh", body, 0);
         p.set_scriptname("absent.sh");
         return p;
       },
       1},
      {"more names than digests",
       [&] {
         auto p = served("pair.sh", body, 0);
         p.set_scriptname("pair.sh,other.sh");
         return p;
       },
       0},
      {"name leaving the plugin directory",
       [&] {
         auto p = served("../escape.sh", body, 0);
         return p;
       },
       0},
      {"name with a directory",
       [&] {
         auto p = served("sub/inner.sh", body, 0);
         return p;
       },
       0},
      {"empty name",
       [&] {
         auto p = served("ok.sh", body, 0);
         p.set_scriptname("ok.sh,");
         p.set_scriptmd5(testsupport::Md5Hex(body) + "," + testsupport::Md5Hex(""));
         return p;
       },
       0},
      {"empty digest",
       [&] {
         auto p = served("nodigest.sh", body, 0);
         p.set_scriptmd5("");
         return p;
       },
       0},
      {"digest that is not 32 hex digits",
       [&] {
         auto p = served("shortdigest.sh", body, 0);
         p.set_scriptmd5(p.scriptmd5().substr(0, 31) + "g");
         return p;
       },
       0},
      {"a later script without a digest",
       [&] {
         auto p = served("withcompanion.sh", body, 0);
         p.set_scriptname("withcompanion.sh,companion.sh");
         p.set_scriptmd5(testsupport::Md5Hex(body) + ",");
         return p;
       },
       0},
      {"a later script fails its check",
       [&] {
         auto p = served("first.sh", body, 0);
         p.set_scriptname("first.sh,second.sh");
         p.set_scriptmd5(testsupport::Md5Hex(body) + "," + testsupport::Md5Hex("x"));
         return p;
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.Clear();
    int hitsBefore = http_.totalHits();
    auto p = c.make();
    int64_t failedBefore = failed(p.scriptname());
    PluginRun(p);
    EXPECT_EQ(failed(p.scriptname()) - failedBefore, 1);
    EXPECT_EQ(http_.totalHits() - hitsBefore, c.downloads);
    EXPECT_FALSE(common::IsExist(marker));
    EXPECT_EQ(sink_.Count(), 0u);
  }
  // Nothing was written beside the plugin directory, and the refused download was not kept.
  EXPECT_FALSE(common::IsExist(root_ + "/escape.sh"));
  EXPECT_FALSE(common::IsExist(dir_ + "tampered.sh"));
  EXPECT_FALSE(common::IsExist(dir_ + "second.sh"));
}

// What the check finds under a script's name and cannot trust is replaced by a verified download
// before anything runs: a link to a file elsewhere, a file of another user, a file others may write.
TEST_F(PluginRunTest, UntrustedFilesUnderAScriptsNameAreReplacedBeforeTheyRun) {
  const std::string outside = root_ + "/outside.sh";
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& body)> plant;
    bool needsRoot;
  } cases[] = {
      {"symbolic link",
       [&](const std::string& path, const std::string& body) {
         std::ofstream(outside) << body;
         fs::create_symlink(outside, path);
       },
       false},
      {"another user's file",
       [](const std::string& path, const std::string& body) {
         std::ofstream(path) << body;
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       true},
      {"a file others may write",
       [](const std::string& path, const std::string& body) {
         std::ofstream(path) << body;
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string name = "planted" + std::to_string(++n) + ".sh";
    const std::string body = "#!/bin/sh\necho '[{\"Value\":" + std::to_string(n) + "}]'\n";
    fs::create_directories(dir_);
    c.plant(dir_ + name, body);  // the right content, so only its owner, mode or kind can tell
    auto p = served(name, body, 0);
    sink_.Clear();
    PluginRun(p);
    EXPECT_EQ(http_.hits(name), 1) << "not downloaded again";
    struct stat st;
    ASSERT_EQ(::lstat((dir_ + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(failed(name), 0);
    EXPECT_EQ(updates().size(), 1u);
  }
  EXPECT_NE(readAll(outside).find("\"Value\":1"), std::string::npos) << "the link's target was left alone";

  // A plugin directory that others may write to runs nothing: what was checked could be swapped.
  const std::string marker = root_ + "/ran";
  auto p = served("opendir.sh", "#!/bin/sh\ntouch " + marker + "\n", 2);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  PluginRun(p);
  EXPECT_EQ(failed("opendir.sh"), 1);
  EXPECT_EQ(http_.hits("opendir.sh"), 0);
  EXPECT_FALSE(common::IsExist(marker));
}

TEST_F(PluginRunTest, ANewPluginDirectoryIsTheAgentsAlone) {
  PluginRun(served("first.sh", "#!/bin/sh\n", 2));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(failed("first.sh"), 0);
}

TEST_F(PluginRunTest, ChangedOrUppercaseDigestIsDownloadedAgain) {
  const std::string body = "#!/bin/sh\necho '[]'\n";
  fs::create_directories(dir_);
  { std::ofstream(dir_ + "old.sh") << "#!/bin/sh\necho old version\n"; }
  auto p = served("old.sh", body, 0);
  PluginRun(p);
  EXPECT_EQ(http_.hits("old.sh"), 1);
  EXPECT_EQ(readAll(dir_ + "old.sh"), body);
  EXPECT_EQ(updates().size(), 1u);

  // The same digest in capitals never equals the computed one, so every run downloads; the
  // download itself carries that digest and is run.
  std::string upper = p.scriptmd5();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  p.set_scriptmd5(upper);
  PluginRun(p);
  PluginRun(p);
  EXPECT_EQ(http_.hits("old.sh"), 3);
  EXPECT_EQ(updates().size(), 3u);
  EXPECT_EQ(failed("old.sh"), 0);
}

TEST_F(PluginRunTest, TimeoutKillsTheWholeGroupAndReportsZero) {
  const std::string pids = root_ + "/pids";
  auto p = served("hang.sh",
                  "#!/bin/sh\nsleep 30 &\necho $! > " + pids + ".tmp\necho $$ >> " + pids + ".tmp\nmv " + pids +
                      ".tmp " + pids + "\nwait\n",
                  0, 1);
  PluginRun(p);
  EXPECT_EQ(failed("hang.sh"), 1);
  auto got = updates();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].metricvalues_size(), 1);
  EXPECT_EQ(got[0].metricvalues(0).metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(got[0].metricvalues(0).value(), 0);
  EXPECT_EQ(got[0].metricvalues(0).tags(), "plugin=app.custom");
  EXPECT_EQ(got[0].metricvalues(0).endpoint(), "127.0.0.2");
  EXPECT_EQ(got[0].metricvalues(0).frequency(), 60);

  std::ifstream in(pids);
  pid_t child = 0, script = 0;
  in >> child >> script;
  ASSERT_GT(child, 0);
  ASSERT_GT(script, 0);
  EXPECT_TRUE(Eventually([&] { return !alive(child) && !alive(script); }));

  // The run time was recorded, about the one-second limit.
  auto cur = agent::plugins::GetCurrentLatencyMap();
  ASSERT_TRUE(cur.count("hang.sh"));
  EXPECT_GE(cur["hang.sh"], 1000);
}

TEST_F(PluginRunTest, BackgroundProcessesOfAFinishedRunAreEnded) {
  const std::string pids = root_ + "/pids";
  // The background child lets go of the captured streams, so the run itself ends at once.
  auto p = served("daemon.sh",
                  "#!/bin/sh\nsleep 300 >/dev/null 2>&1 </dev/null &\necho $! > " + pids + ".tmp\nmv " + pids +
                      ".tmp " + pids + "\necho '[]'\n",
                  0, 10);
  PluginRun(p);
  EXPECT_EQ(failed("daemon.sh"), 0);
  std::ifstream in(pids);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Eventually([&] { return !alive(child); })) << "the script's background process outlived its run";
}

TEST_F(PluginRunTest, StatisticsPerScriptName) {
  auto fast = served("stat.sh", "#!/bin/sh\nsleep 0.3\n", 2);
  PluginRun(fast);
  auto cur = agent::plugins::GetCurrentLatencyMap();
  auto max = agent::plugins::GetMaxLatencyMap();
  ASSERT_TRUE(cur.count("stat.sh"));
  EXPECT_GE(cur["stat.sh"], 300);
  EXPECT_EQ(max["stat.sh"], cur["stat.sh"]);

  // A faster run lowers the latest figure but not the maximum.
  http_.put("stat.sh", "#!/bin/sh\n");
  fast.set_scriptmd5(testsupport::Md5Hex("#!/bin/sh\n"));
  PluginRun(fast);
  cur = agent::plugins::GetCurrentLatencyMap();
  auto max2 = agent::plugins::GetMaxLatencyMap();
  EXPECT_LT(cur["stat.sh"], 300);
  EXPECT_EQ(max2["stat.sh"], max["stat.sh"]);
  EXPECT_EQ(failed("stat.sh"), 0);

  // A failed run counts under the whole ScriptName text and still records its run time.
  auto bad = served("a.sh", "#!/bin/sh\n", 2);
  bad.set_scriptname("a.sh,b.sh");
  PluginRun(bad);
  PluginRun(bad);
  EXPECT_EQ(failed("a.sh,b.sh"), 2);
  EXPECT_TRUE(agent::plugins::GetCurrentLatencyMap().count("a.sh,b.sh"));
}

// plugin.dir empty: the script is the one in the working directory, run by its absolute path, not a
// program of the same name found in PATH.
TEST_F(PluginRunTest, EmptyPluginDirRunsTheScriptInTheWorkingDirectoryNotOneInPath) {
  const std::string pathDir = root_ + "/bin", work = root_ + "/work", marker = root_ + "/path-program-ran";
  fs::create_directories(pathDir);
  fs::create_directories(work);
  {
    std::ofstream(pathDir + "/probe.sh") << "#!/bin/sh\ntouch " << marker << "\necho '[]'\n";
  }
  ::chmod((pathDir + "/probe.sh").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", (pathDir + ":" + savedPath).c_str(), 1);
  auto cwd = fs::current_path();
  fs::current_path(work);
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.Plugin.Dir = ""; });

  PluginRun(served("probe.sh", "#!/bin/sh\necho '[{\"Value\":7}]'\n", 0));

  fs::current_path(cwd);
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_FALSE(common::IsExist(marker)) << "a program found in PATH was run";
  EXPECT_TRUE(common::IsExist(work + "/probe.sh"));
  EXPECT_EQ(failed("probe.sh"), 0);
  auto got = updates();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].metricvalues_size(), 2);
  EXPECT_EQ(got[0].metricvalues(0).value(), 7);
}

// A download base that the HTTP client cannot speak is a failed download, not a crash.
TEST_F(PluginRunTest, DownloadBaseOtherThanHttpFailsTheRun) {
  for (std::string base : {"ftp://127.0.0.1/scripts/", "file:///tmp/", "gopher://127.0.0.1:70/", "127.0.0.1/x/",
                           "HTTP//127.0.0.1/", ""}) {
    SCOPED_TRACE(base);
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Plugin.Wget = base; });
    auto p = served("scheme.sh", "#!/bin/sh\necho '[]'\n", 0);
    int64_t before = failed("scheme.sh");
    PluginRun(p);
    EXPECT_EQ(failed("scheme.sh") - before, 1);
    EXPECT_FALSE(common::IsExist(dir_ + "scheme.sh"));
  }
  EXPECT_EQ(http_.totalHits(), 0);
  EXPECT_EQ(sink_.Count(), 0u);
}

// An https download base: the server's certificate is checked against the trusted certificates
// (here one the test made, named by SSL_CERT_FILE, which the TLS library reads), so a server it does
// not vouch for gets no request through and nothing runs; a trusted one serves the script.
TEST_F(PluginRunTest, HttpsDownloadChecksTheServersCertificate) {
  const std::string cert = root_ + "/cert.pem", key = root_ + "/key.pem";
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  testsupport::ScriptServer tls(cert, key);
  ASSERT_TRUE(tls.base().starts_with("https://"));
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.Plugin.Wget = tls.base(); });
  const std::string body = "#!/bin/sh\necho '[{\"metric\":\"x\",\"value\":1}]'\n";
  tls.put("tls.sh", body);
  auto p = served("tls.sh", body, 0);

  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string savedValue = saved != nullptr ? saved : "";
  struct Restore {
    const char* saved;
    std::string value;
    ~Restore() { saved != nullptr ? ::setenv("SSL_CERT_FILE", value.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
  } restore{saved, savedValue};

  ::setenv("SSL_CERT_FILE", (root_ + "/none.pem").c_str(), 1);  // trusts nothing
  PluginRun(p);
  EXPECT_EQ(failed("tls.sh"), 1);
  EXPECT_EQ(tls.hits("tls.sh"), 0);
  EXPECT_FALSE(common::IsExist(dir_ + "tls.sh"));
  EXPECT_EQ(updates().size(), 0u);

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  PluginRun(p);
  EXPECT_EQ(failed("tls.sh"), 1);
  EXPECT_EQ(tls.hits("tls.sh"), 1);
  EXPECT_EQ(readAll(dir_ + "tls.sh"), body);
  auto got = updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metricvalues(0).metric(), "app.custom");
  EXPECT_EQ(http_.totalHits(), 0);
}

// Downloads land in a temporary file that replaces the script only when whole and correct: an
// oversized or refused body leaves nothing behind, and a symbolic link in the script's place is
// replaced, not written through.
TEST_F(PluginRunTest, DownloadGoesThroughACheckedTemporaryFile) {
  const std::string victim = root_ + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  fs::create_directories(dir_);
  fs::create_symlink(victim, dir_ + "linked.sh");
  const std::string body = "#!/bin/sh\necho '[]'\n";
  PluginRun(served("linked.sh", body, 0));
  EXPECT_EQ(readAll(victim), "precious\n");
  EXPECT_FALSE(fs::is_symlink(dir_ + "linked.sh"));
  EXPECT_EQ(readAll(dir_ + "linked.sh"), body);
  EXPECT_EQ(failed("linked.sh"), 0);

  struct Case {
    const char* name;
    std::string served;  // the body the server hands out
    std::string md5;     // what the platform said
  } cases[] = {
      {"huge.sh", "#!/bin/sh\n#" + std::string(16 << 20, 'x') + "\n", ""},
      {"wrong.sh", body, testsupport::Md5Hex("something else")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = served(c.name, c.served, 0);
    if (!c.md5.empty()) p.set_scriptmd5(c.md5);
    PluginRun(p);
    EXPECT_EQ(failed(c.name), 1);
    EXPECT_FALSE(common::IsExist(dir_ + c.name));
  }
  // No temporary file is left in the plugin directory.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"linked.sh"});
}

// Output beyond the cap fails the run (counted, nothing reported, no timeout sample) and kills the
// script's group.
TEST_F(PluginRunTest, OutputBeyondTheCapFailsTheRunAndKillsTheGroup) {
  const std::string pids = root_ + "/capped-pids";
  for (std::string stream : {"", " >&2"}) {
    SCOPED_TRACE(stream.empty() ? "stdout" : "stderr");
    std::string name = stream.empty() ? "flood.sh" : "flooderr.sh";
    auto p = served(name,
                    "#!/bin/sh\nsleep 30 &\necho $! > " + pids + ".tmp\nmv " + pids + ".tmp " + pids +
                        "\nexec yes" + stream + "\n",
                    0, 20);
    PluginRun(p);
    EXPECT_EQ(failed(name), 1);
    EXPECT_EQ(sink_.Count(), 0u) << "a run that reached its time limit would send the timeout sample";
    std::ifstream in(pids);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(Eventually([&] { return !alive(child); }));
    fs::remove(pids);
  }
}

}  // namespace
