// The built binary: command line, configuration failures, start marker, tick log and stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How long a test waits for the agent to start, log or exit.
constexpr std::chrono::milliseconds kWait = 20s;

// One run of the agent in its own working directory, output captured in files.
class Agent {
 public:
  // `argv0` is what the program sees as argument zero; `exe` the file executed.
  Agent(const fs::path& dir, std::vector<std::string> args, std::string argv0 = AGENT_BINARY,
        std::string exe = AGENT_BINARY)
      : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(127);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{argv0.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the exit; the raw wait status, or -1 after `limit`.
  int Wait(std::chrono::milliseconds limit = kWait) {
    if (!exited_) {
      exited_ = Eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit, 10ms);
    }
    return exited_ ? status_ : -1;
  }
  // Exit status, or -1 when the process did not exit normally in time.
  int ExitCode(std::chrono::milliseconds limit = kWait) {
    int st = Wait(limit);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  std::string Stdout() const { return slurp(dir_ / "stdout.txt"); }
  std::string Stderr() const { return slurp(dir_ / "stderr.txt"); }
  // The agent's log: the files the logger writes under `logdir` when it writes files, plus
  // standard error where a logger without files writes.
  std::string Log(const fs::path& logdir) const {
    std::string all = Stderr();
    if (fs::is_directory(logdir)) {
      for (auto& e : fs::directory_iterator(logdir)) {
        if (e.is_regular_file() && e.path().filename() != "fatal.log") all += slurp(e.path());
      }
    }
    return all;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;  // the raw wait status once exited
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/entrytestXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  // A configuration that starts the agent with nothing to reach: fixed address, no HTTP, no
  // collection.
  fs::path runnableConfig(const std::string& ip = "127.0.0.1", const std::string& zk = "") {
    fs::create_directories(dir_ / "log");
    return write("cfg.json", R"({"ip": ")" + ip + R"(", "zk": ")" + zk + R"(",
      "log": {"logdir": ")" + (dir_ / "log").string() + R"(", "logprefix": "agent_", "logsuffix": ".log",
              "logsize": 10, "loglevel": "INFO"},
      "transfer": {"enabled": false}, "http": {"enabled": false}})");
  }
  fs::path dir_;
};

}  // namespace

TEST_F(EntryTest, ShortModes) {
  const std::string usage[] = {"configuration file, json format", "show version", "upload data", "post data"};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;        // exact standard output
    std::string errHas;     // part of standard error
    bool usage;             // the usage text is printed
  } cases[] = {
      {{"-v"}, 0, "2.3.5\n", "", false},
      {{"-v", "-u"}, 0, "2.3.5\n", "", false},
      {{"-u", "--v", "-c", "missing.json"}, 0, "2.3.5\n", "", false},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n", true},
      {{"-h"}, 2, "", "Usage of ", true},
      {{"-c"}, 2, "", "flag needs an argument: -c\n", true},
      {{"-c", ""}, 1, "", "[ERROR][config][LoadConfig] use -c to specify configuration file\n", false},
      {{"-c", "missing.json"}, 1, "",
       "[ERROR][config][LoadConfig] config file: missing.json is not existent. maybe you need `mv cfg.example.json "
       "cfg.json`\n",
       false},
      {{"-u", "-c=missing.json", "-d", "{}"}, 1, "", "config file: missing.json is not existent", false},
  };
  for (auto& c : cases) {
    Agent a(dir_, c.args);
    std::string args = testing::PrintToString(c.args);
    EXPECT_EQ(a.ExitCode(), c.code) << args;
    EXPECT_EQ(a.Stdout(), c.out) << args;
    std::string err = a.Stderr();
    EXPECT_NE(err.find(c.errHas), std::string::npos) << args << "\n" << err;
    for (auto& u : usage) EXPECT_EQ(err.find(u) != std::string::npos, c.usage) << args << " " << u;
  }
}

TEST_F(EntryTest, InvalidConfigurationEndsWithTheParseMessage) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"package": {"size": "100"}})",
       "json: cannot unmarshal string into Go struct field PackageConfig.package.size of type int"},
      {"{\"ip\": \"127.0.0.1\",", "unexpected end of JSON input"},
  };
  for (auto& c : cases) {
    auto path = write("bad.json", c.text);
    Agent a(dir_, {"-c", path.string()});
    EXPECT_EQ(a.ExitCode(), 1) << c.text;
    std::string err = a.Stderr();
    EXPECT_NE(err.find("[ERROR][config][LoadConfig] parse config file: " + path.string() + " fail: " + c.err + "\n"),
              std::string::npos)
        << err;
    // The standard-error logger prefixes the local date and time.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << err;
    EXPECT_EQ(a.Stdout(), "");
  }
}

TEST_F(EntryTest, DefaultConfigurationBesideTheProgramDirectory) {
  // Started as bin/agent from dir_, the agent looks for dir_/etc/cfg.json.
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(AGENT_BINARY, dir_ / "bin" / "agent");
  {
    Agent a(dir_, {}, "bin/agent", (dir_ / "bin" / "agent").string());
    EXPECT_EQ(a.ExitCode(), 1);
    EXPECT_NE(a.Stderr().find("config file: " + (dir_ / "etc" / "cfg.json").string() + " is not existent"),
              std::string::npos)
        << a.Stderr();
  }
  auto cfg = runnableConfig();
  fs::create_directories(dir_ / "etc");
  fs::copy_file(cfg, dir_ / "etc" / "cfg.json");
  Agent a(dir_, {}, "bin/agent", (dir_ / "bin" / "agent").string());
  ASSERT_TRUE(Eventually([&] { return a.Stdout().find("[main] start agent success") != std::string::npos; }, kWait))
      << a.Stderr();
  EXPECT_NE(a.Stderr().find("read config file: " + (dir_ / "etc" / "cfg.json").string() + " success"),
            std::string::npos);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.ExitCode(), 0);
}

TEST_F(EntryTest, RunsUntilAStopSignal) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  auto cfg = runnableConfig();
  auto logdir = dir_ / "log";
  for (auto& c : cases) {
    fs::remove(logdir / "fatal.log");
    Agent a(dir_, {"-c", cfg.string()});
    ASSERT_TRUE(Eventually([&] { return a.Stdout().find("[main] start agent success\n") != std::string::npos; }, kWait))
        << a.Stderr();
    ASSERT_TRUE(Eventually([&] { return count(a.Log(logdir), "[INFO][main] ticker: ") >= 2; }, kWait))
        << a.Log(logdir);
    std::string log = a.Log(logdir);
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[INFO\]\[main\] ticker: \d{10}\n)"))) << log;
    EXPECT_NE(log.find("[INFO][main] start agent success"), std::string::npos) << log;
    EXPECT_EQ(log.find("ip is not configured"), std::string::npos);

    ASSERT_TRUE(Eventually([&] { return !slurp(logdir / "fatal.log").empty(); }, kWait));
    EXPECT_TRUE(std::regex_match(
        slurp(logdir / "fatal.log"),
        std::regex(R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)")))
        << slurp(logdir / "fatal.log");
    EXPECT_EQ(fs::status(logdir / "fatal.log").permissions() & fs::perms::others_all, fs::perms::none);

    a.Signal(c.sig);
    EXPECT_EQ(a.ExitCode(), 0) << c.name;
    std::string err = a.Stderr();
    size_t begin = err.find(std::string("[main] stop begin.Signal: ") + c.name + "\n");
    size_t ok = err.find("[main] stopping agent ok\n");
    EXPECT_NE(begin, std::string::npos) << err;
    EXPECT_NE(ok, std::string::npos) << err;
    EXPECT_LT(begin, ok);
    EXPECT_NE(a.Log(logdir).find(std::string("[INFO][main] stop agent.Signal: ") + c.name + "\n"), std::string::npos)
        << a.Log(logdir);
  }
}

// A stop signal while the agent starts (here during the two-second cgroup step) neither ends it half
// started nor is lost: the start completes, then the orderly stop runs.
TEST_F(EntryTest, StopSignalDuringTheStartStopsInOrderAfterIt) {
  auto cfg = runnableConfig();
  Agent a(dir_, {"-c", cfg.string()});
  // The configuration is read right after the signals are taken.
  ASSERT_TRUE(Eventually([&] { return a.Stderr().find("read config file: ") != std::string::npos; }, kWait))
      << a.Stderr();
  const bool early = a.Stdout().find("[main] start agent success") == std::string::npos;
  a.Signal(SIGTERM);
  EXPECT_TRUE(early) << "the start was complete before the signal";
  EXPECT_EQ(a.ExitCode(), 0) << a.Stderr();
  EXPECT_NE(a.Stdout().find("[main] start agent success\n"), std::string::npos);
  std::string err = a.Stderr();
  size_t begin = err.find("[main] stop begin.Signal: terminated\n");
  EXPECT_NE(begin, std::string::npos) << err;
  EXPECT_NE(err.find("[main] stopping agent ok\n", begin == std::string::npos ? 0 : begin), std::string::npos) << err;
}

TEST_F(EntryTest, ThreadsAreNamedAfterTheirJob) {
  auto cfg = runnableConfig();
  Agent a(dir_, {"-c", cfg.string()});
  ASSERT_TRUE(Eventually([&] { return a.Stdout().find("[main] start agent success\n") != std::string::npos; }, kWait))
      << a.Stderr();
  const auto names = testsupport::ThreadNames(a.pid());
  const std::string all = testsupport::JoinNames(names);
  // The threads of their own: one each.
  for (const char* job : {"sched", "log", "queue"}) {
    EXPECT_EQ(names.count(job), 1u) << job << " in: " << all;
  }
  // Everything else is a scheduler worker (named after the job it runs, or "work" between runs),
  // a listener, one of the RPC library's own, or main and the ZooKeeper client's two ("agent").
  const std::set<std::string> known = {
      "sched", "log", "queue", "batch", "spool", "http", "work", "collect", "sampler", "sampler.net", "sampler.self", "sampler.proc", "ticker", "heartbeat",
      "policy", "logclean", "sweep", "trim", "reresolve", "ns.refresh", "ns.watch",
      "http.conn", "agent", "default-executo", "resolver-execut", "grpc_global_tim", "event_engine",
      "timer_manager"};
  for (const auto& n : names) EXPECT_TRUE(known.count(n)) << n << " in: " << all;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.ExitCode(), 0);
}

TEST_F(EntryTest, FatalLogIsAppendedNotReplaced) {
  auto cfg = runnableConfig();
  auto fatal = dir_ / "log" / "fatal.log";
  std::ofstream(fatal) << "earlier line\n";
  Agent a(dir_, {"-c", cfg.string()});
  ASSERT_TRUE(Eventually([&] { return count(slurp(fatal), "agent start time: ") == 1; }, kWait));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.ExitCode(), 0);
  EXPECT_EQ(slurp(fatal).rfind("earlier line\nagent start time: ", 0), 0u) << slurp(fatal);
}

TEST_F(EntryTest, AddressWithoutDottedQuadIsResolved) {
  // A ZooKeeper stand-in that only accepts connections: the local end of the connection is the
  // address (unless the host's SSH daemon names a private one first).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto cfg = runnableConfig("localhost", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  Agent a(dir_, {"-c", cfg.string()});
  ASSERT_TRUE(Eventually([&] { return a.Stdout().find("[main] start agent success") != std::string::npos; }, kWait))
      << a.Stderr();
  std::string log = a.Log(dir_ / "log");
  EXPECT_NE(log.find("[INFO][main][main] ip is not configured,resolve it"), std::string::npos) << log;
  EXPECT_TRUE(log.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1") != std::string::npos ||
              log.find("[INFO][config][InitLocalIp] Get ssh Addr:") != std::string::npos)
      << log;
  // The delayed second resolution must not hold up the stop. The stand-in never answers the
  // ZooKeeper handshake, so closing its session may take the client a few seconds more.
  a.Signal(SIGTERM);
  EXPECT_EQ(a.ExitCode(20s), 0);
  ::close(fd);
}
