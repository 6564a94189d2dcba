// The one-shot commands of the built agent: `-once` (one reading of every collector group, printed)
// and `-plugin FILE` (one plugin run, its decoded samples printed), and their options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.h"
#include "support/netns.h"
#include "support/processes.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Child;

struct Result {
  int code = -1;
  std::string out, err;
  bool portAlwaysFree = true;  // the watched port could be bound every time it was tried
  int portChecks = 0;          // tries made while the agent ran
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Everything under `dir`, as paths relative to it.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Between fork and exec: the network namespace at `path` (system calls only).
int enterNetns(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return rc == 0 ? 0 : 1;
}

class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(cwd());
    fs::create_directories(dir.sub("emptybin"));
  }
  // The agent's working directory: relative paths it might write to land here.
  std::string cwd() const { return dir.sub("cwd"); }

  // Runs the agent with `args` in cwd(), with `env` added; while it runs, tries to bind
  // 127.0.0.1:`watchPort` (when not 0) every 100 ms.
  Result run(std::vector<std::string> args, std::vector<std::string> env = {}, int watchPort = 0,
             std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), AGENT_BINARY);
    const std::string into = cwd();
    Child::Options opts;
    opts.env = std::move(env);
    const std::string netns = netns_;
    opts.beforeExec = [into, netns] {
      if (!netns.empty() && enterNetns(netns) != 0) return 125;
      return ::chdir(into.c_str()) == 0 ? 0 : 126;
    };
    const std::string outPath = dir.sub("run.out"), errPath = dir.sub("run.err");
    Result r;
    {
      Child c(args, outPath, errPath, opts);
      const auto end = std::chrono::steady_clock::now() + limit;
      while (c.Running() && std::chrono::steady_clock::now() < end) {
        if (watchPort > 0) {
          ++r.portChecks;
          if (!testsupport::LoopbackPortFree(watchPort)) r.portAlwaysFree = false;
        }
        std::this_thread::sleep_for(100ms);
      }
      r.code = c.ExitCode(1s);
    }
    r.out = testsupport::Slurp(outPath);
    r.err = testsupport::Slurp(errPath);
    return r;
  }

  // A configuration that would start a complete agent: ZooKeeper on `zk` (a listener that records
  // connections), the heartbeat and policy pull on, HTTP on `httpPort`, every directory in the
  // scratch directory (none of them exists yet).
  Json config(int zkPort, int httpPort) {
    testsupport::AgentConfig c;
    c.ip = "127.0.0.9";
    c.zk = "127.0.0.1:" + std::to_string(zkPort);
    c.logdir = dir.sub("log");
    c.spool = dir.sub("spool");
    c.spoolgray = dir.sub("spoolgray");
    c.httpPort = httpPort;
    c.cpu = 7;
    Json j = Json::parse(testsupport::AgentConfigJson(c));
    j["heartbeat"]["enabled"] = true;
    j["plugin"] = {{"dir", dir.sub("plugins")}, {"wget", ""}};
    j["collector"]["ifaceprefix"] = {"lo"};
    return j;
  }
  std::string write(const std::string& name, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                      fs::perms::owner_write) {
    const std::string path = dir.sub(name);
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = cwd() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  testsupport::ScratchDir dir;
  std::string netns_;  // the network namespace (its /var/run/netns path) run() starts the agent in
};

TEST_F(OneShot, OnceReadsEveryGroupAndStartsSendsAndWritesNothing) {
  testsupport::Listener zk;
  ASSERT_GT(zk.Port(), 0);
  int httpPort = 0;
  {
    testsupport::Listener probe;  // a port that is free once the probe is gone
    httpPort = probe.Port();
  }
  ASSERT_GT(httpPort, 0);
  const std::string cfg = write("cfg.json", config(zk.Port(), httpPort).dump(2));

  Result r = run({"-once", "-c", cfg}, {}, httpPort);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Valid JSON lines in the spool's format, sorted by metric and tags, one reading: one address,
  // one timestamp, each group's configured interval.
  std::vector<std::pair<std::string, std::string>> keys;
  std::set<std::string> metrics;
  std::set<int64_t> stamps;
  for (const auto& l : lines(r.out)) {
    Json j = Json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << l;
    ASSERT_TRUE(j.contains("Metric")) << l;
    EXPECT_EQ(j.value("Endpoint", ""), "127.0.0.9") << l;
    EXPECT_EQ(j.value("MetricType", ""), "gauge") << l;
    stamps.insert(j.value("Timestamp", int64_t{0}));
    keys.emplace_back(j["Metric"], j.value("Tags", ""));
    metrics.insert(j["Metric"]);
    if (j["Metric"] == "sys.host.cpu.usage") {
      EXPECT_EQ(j.value("Frequency", 0), 7) << l;
    }
    if (j["Metric"] == "sys.host.loadavg1min") {
      EXPECT_EQ(j.value("Frequency", 0), 2) << l;
    }
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.out;
  EXPECT_EQ(stamps.size(), 1u) << r.out;
  // Usage over the window of the two /proc/stat readings, and a per-second rate of the two
  // /proc/net/dev readings a second apart (loopback is in every network namespace).
  for (const char* m : {"sys.host.cpu.usage", "sys.host.net.in.bytes", "sys.host.memory.used", "sys.host.loadavg1min",
                        "sys.host.agent.alive", "sys.host.process.count"})
    EXPECT_EQ(metrics.count(m), 1u) << m << "\n" << r.out;
  const auto cpuTotal = std::find(keys.begin(), keys.end(), std::make_pair(std::string("sys.host.cpu.usage"),
                                                                           std::string("cpu=cpu")));
  EXPECT_NE(cpuTotal, keys.end()) << r.out;
  const auto loRate = std::find(keys.begin(), keys.end(), std::make_pair(std::string("sys.host.net.in.bytes"),
                                                                         std::string("iface=lo")));
  EXPECT_NE(loRate, keys.end()) << r.out;
  // Nothing watched without a policy: no process or port samples, and that is no failure.
  EXPECT_EQ(metrics.count("sys.host.port.alive"), 0u);
  EXPECT_EQ(metrics.count("sys.host.kernel.log"), 0u);

  // Nothing started, sent or written: no listener on the HTTP port while it ran, no connection to
  // ZooKeeper, no log, spool, plugin or policy file, nothing in the working directory.
  EXPECT_GT(r.portChecks, 0);
  EXPECT_TRUE(r.portAlwaysFree);
  EXPECT_FALSE(zk.Contacted());
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"cfg.json", "cwd", "emptybin", "run.err", "run.out"}));
}

// A collector whose input is missing on the host: the commands `top` and `ss` that two collectors
// run are not on the PATH. Each prints one line and the exit status tells; the rest is printed.
TEST_F(OneShot, OnceFailingCollectorsPrintOneLineEach) {
  testsupport::Listener zk;
  const std::string cfg = write("cfg.json", config(zk.Port(), 0).dump(2));
  Result r = run({"-once", "-c", cfg}, {"PATH=" + dir.sub("emptybin")});
  EXPECT_EQ(r.code, 1) << r.err;
  auto errs = lines(r.err);
  ASSERT_EQ(errs.size(), 2u) << r.err;
  EXPECT_TRUE(std::regex_match(errs[0], std::regex(R"(\[once\] group top, collector Top: .*top.*)"))) << errs[0];
  EXPECT_TRUE(std::regex_match(errs[1], std::regex(R"(\[once\] group top, collector SocketStatSummaryMetrics: .*ss.*)")))
      << errs[1];
  EXPECT_NE(r.out.find("\"Metric\":\"sys.host.cpu.usage\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sys.host.topprocess"), std::string::npos);
  EXPECT_EQ(tree(cwd()), std::vector<std::string>{});
}

TEST_F(OneShot, OnceConfigurationsThatCollectNothing) {
  Json off = config(1, 0);
  off["transfer"]["enabled"] = false;
  Json noWay = config(1, 0);
  noWay["zk"] = "";
  Json wrongType = config(1, 0);
  wrongType["interval"]["cpu"] = "7";
  struct Case {
    const char* name;
    std::string path;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {"transfer off", write("off.json", off.dump()), 0,
       "[once] transfer.enabled is off: this configuration collects nothing\n"},
      {"refused as the start refuses it", write("noway.json", noWay.dump()), 1,
       "[ERROR][config][LoadConfig] config file: " + dir.sub("noway.json") + ": zk is not set"},
      {"wrong type", write("wrong.json", wrongType.dump()), 1,
       "[ERROR][config][LoadConfig] parse config file: " + dir.sub("wrong.json")},
      {"missing file", dir.sub("missing.json"), 1,
       "[ERROR][config][LoadConfig] config file: " + dir.sub("missing.json") + " is not existent"},
  };
  for (const auto& c : cases) {
    Result r = run({"-once", "-c", c.path});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
  }
  EXPECT_EQ(tree(cwd()), std::vector<std::string>{});
}

// The agent started with a locale that writes decimal commas (de_DE.UTF-8, compiled into the scratch
// directory and found through LOCPATH): top, which follows it, must still be read.
TEST_F(OneShot, OnceUnderACommaDecimalLocaleReadsTop) {
  if (!fs::exists("/usr/share/i18n/locales/de_DE")) GTEST_SKIP() << "locale sources missing (package locales)";
  const std::string locales = dir.sub("locale");
  fs::create_directories(locales);
  {
    Child def({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}, dir.sub("localedef.out"),
              dir.sub("localedef.err"));
    ASSERT_EQ(def.ExitCode(120s), 0) << testsupport::Slurp(dir.sub("localedef.err"));
  }
  Result r = run({"-once", "-c", write("cfg.json", config(2181, 1988).dump(2))},
                 {"LOCPATH=" + locales, "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "LANGUAGE=de"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int top = 0;
  for (const auto& l : lines(r.out)) {
    Json j = Json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << l;
    if (j.value("Metric", "") == "sys.host.topprocess.cpu.usage") ++top;
  }
  EXPECT_GT(top, 0) << r.out;
}

// A network namespace with nothing but loopback (a container without a network, made here with
// `ip netns` and deleted after): every group is read, loopback is the one interface, and the socket
// counts are the namespace's own, one connection held open inside it.
TEST_F(OneShot, OnceInANamespaceWithOnlyLoopback) {
  const std::string name = "agent-lo-" + std::to_string(::getpid());
  std::string err;
  if (testsupport::RunIp({"netns", "add", name}, dir, err) != 0) GTEST_SKIP() << "ip netns add not permitted here: " << err;
  struct Delete {
    const std::string& name;
    const testsupport::ScratchDir& dir;
    ~Delete() {
      std::string e;
      if (testsupport::RunIp({"netns", "delete", name}, dir, e) != 0) ADD_FAILURE() << "ip netns delete " << name << ": " << e;
    }
  } deleteAfter{name, dir};
  ASSERT_EQ(testsupport::RunIp({"-n", name, "link", "set", "lo", "up"}, dir, err), 0) << err;
  netns_ = "/var/run/netns/" + name;

  Child::Options inside;
  const std::string path = netns_;
  inside.beforeExec = [path] { return enterNetns(path); };
  Child holder({"/usr/bin/python3", "-c",
                "import socket, time\n"
                "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                "c = socket.create_connection(s.getsockname()); a, _ = s.accept()\n"
                "c.sendall(b'x' * 1000); a.recv(1000)\n"
                "print('ready', flush=True); time.sleep(300)\n"},
               dir.sub("holder.out"), dir.sub("holder.err"), inside);
  ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::Slurp(dir.sub("holder.out")) == "ready\n"; }, 30s))
      << testsupport::Slurp(dir.sub("holder.err"));

  Json cfg = config(2181, 1988);
  cfg["collector"]["ifaceprefix"] = Json::array();  // every interface there is
  Result r = run({"-once", "-c", write("cfg.json", cfg.dump(2))});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::set<std::string> ifaces;
  std::map<std::string, double> values;
  for (const auto& l : lines(r.out)) {
    Json j = Json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << l;
    const std::string metric = j.value("Metric", ""), tags = j.value("Tags", "");
    if (metric.rfind("sys.host.net.", 0) == 0) ifaces.insert(tags);
    if (tags.empty()) values[metric] = j.value("Value", 0.0);  // a zero value is left out of the line
  }
  EXPECT_EQ(ifaces, (std::set<std::string>{"iface=lo"})) << r.out;
  EXPECT_EQ(values["sys.host.tcp.establish.count"], 2) << r.out;
  ASSERT_EQ(values.count("sys.host.tcp.timewait.count"), 1u);
  EXPECT_EQ(values["sys.host.tcp.timewait.count"], 0);
  EXPECT_EQ(values.count("sys.host.memory.used"), 1u);
  EXPECT_EQ(values.count("sys.host.process.count"), 1u);
}

TEST_F(OneShot, PluginRunsThroughTheRunnerAndPrintsWhatItDecodes) {
  const std::string bg = dir.sub("bg.pid");
  script("numbers.sh", "echo '[{\"Value\":3.5,\"Tags\":\"k=v\"},'\necho ' {\"Metric\":\"app.x\",\"value\":-2}, null]'\n");
  script("texts.sh", "echo '[{\"Value\":\"up\",\"Tags\":\"k=v\",\"Timestamp\":1700000000}]'\necho 'note' >&2\n");
  script("malformed.sh", "echo '[{\"Value\":1},'\necho ' {\"Tags\":\"k=w\", \"Value\":\"high\"}]'\n");
  script("broken.sh", "echo '[{\"Value\":1},'\necho ' {\"Value\":2'\n");
  script("fails.sh", "echo '[{\"Value\":1}]'\necho 'no database' >&2\nexit 3\n");
  script("chatty.sh", "head -c 5000000 /dev/zero | tr '\\0' x\n");
  script("slow.sh", "sleep 300 &\necho $! > " + bg + "\nsleep 300\n");
  fs::create_symlink(cwd() + "/numbers.sh", cwd() + "/link.sh");
  fs::create_directory(cwd() + "/adir");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;                // exact
    std::vector<std::string> errs;  // each found in standard error
  } cases[] = {
      {"numbers", {"-plugin", "numbers.sh"}, 0,
       "{\"Tags\":\"k=v\",\"Value\":3.5}\n{\"Metric\":\"app.x\",\"Value\":-2}\n{}\n", {}},
      {"texts, the script's standard error shown", {"-plugin", cwd() + "/texts.sh"}, 0,
       "{\"Tags\":\"k=v\",\"Value\":\"up\",\"Timestamp\":1700000000}\n", {"note"}},
      {"a value of the wrong type", {"-plugin", "malformed.sh"}, 1, "",
       {"[plugin] the output does not decode: json: cannot unmarshal string into field MetricValue.Value of type float64\n"
        "line 2:  {\"Tags\":\"k=w\", \"Value\":\"high\"}]\n"}},
      {"output cut short", {"-plugin", "broken.sh"}, 1, "",
       {"[plugin] the output does not decode: invalid JSON in script output\nline 2:  {\"Value\":2\n"}},
      {"a failure status", {"-plugin", "fails.sh"}, 1, "", {"no database", "failed: exit status 3"}},
      {"output beyond the cap", {"-plugin", "chatty.sh"}, 1, "", {"failed: output exceeds 4194304 bytes"}},
      {"overrun", {"-timeout", "1", "-plugin", "slow.sh"}, 1, "", {"slow.sh timed out after 1 s"}},
      {"a symbolic link", {"-plugin", "link.sh"}, 1, "", {"refusing link.sh: it is a symbolic link"}},
      {"a directory", {"-plugin", "adir"}, 1, "", {"refusing adir: not a regular file"}},
      // A bare name is a file of the working directory, never a program found on the PATH.
      {"a name on the PATH", {"-plugin", "true"}, 1, "", {"cannot run true: No such file or directory"}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Result r = run(c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    for (const auto& e : c.errs) EXPECT_NE(r.err.find(e), std::string::npos) << c.name << ": " << r.err;
    // Well before the script's own end (300 s): the limit cut it short.
    EXPECT_LT(took, 60s) << c.name;
  }
  // What the overrunning script left running in its process group was killed with it.
  pid_t left = 0;
  std::ifstream(bg) >> left;
  ASSERT_GT(left, 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(left, 0) != 0; }, 10s)) << "pid " << left;
  // Nothing but the scripts in the working directory: no log, no plugin directory.
  EXPECT_EQ(tree(cwd()), (std::vector<std::string>{"adir", "broken.sh", "chatty.sh", "fails.sh", "link.sh",
                                                   "malformed.sh", "numbers.sh", "slow.sh", "texts.sh"}));
}

TEST_F(OneShot, BadOptionsExitTwoWithTheUsage) {
  const std::string file = script("ok.sh", "echo '[]'\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{"-once", "-plugin", file}, "-once and -plugin cannot be combined"},
      {{"-plugin"}, "flag needs an argument: -plugin"},
      {{"-plugin", ""}, "-plugin needs a file"},
      {{"-plugin", file, "-timeout"}, "flag needs an argument: -timeout"},
      {{"-timeout", "0", "-plugin", file}, "invalid value \"0\" for -timeout: whole seconds from 1 to 86400"},
      {{"-timeout", "1.5", "-plugin", file}, "invalid value \"1.5\" for -timeout: whole seconds from 1 to 86400"},
      {{"-timeout", "86401", "-plugin", file}, "invalid value \"86401\" for -timeout: whole seconds from 1 to 86400"},
      {{"-timeout", "5"}, "-timeout is the time limit of -plugin"},
      {{"-timeout", "5", "-once"}, "-timeout is the time limit of -plugin"},
      {{"-once", "extra"}, "unexpected argument: extra"},
      {{"-plugin", file, "extra"}, "unexpected argument: extra"},
      {{"-onse"}, "flag provided but not defined: -onse"},
  };
  for (const auto& c : cases) {
    Result r = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << r.err;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_EQ(lines(r.err).empty() ? "" : lines(r.err)[0], c.err) << joined;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << joined;
  }
  EXPECT_EQ(tree(cwd()), std::vector<std::string>{"ok.sh"});
}

}  // namespace
