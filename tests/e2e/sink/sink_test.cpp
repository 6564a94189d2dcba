// The sink program: prints what it receives and switches its failure modes at run time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/config/config.h"
#include "agent/rpc/pool.h"
#include "agent/rpc/transfer.h"
#include "support/processes.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, which the wait for the port file in SetUp
// relies on.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a sink of its own as a child process, with its output, port and control files in
// one directory. SetUp puts the sink's address into the process-wide configuration, so the agent's
// upload functions, called directly in the test, reach it.
class SinkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("sink-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir);
    pid = fork();
    ASSERT_GE(pid, 0);
    // The child redirects standard output before the exec, since the new program inherits that
    // descriptor. If the exec fails, `_exit` ends the child at once, so it neither goes on running
    // tests nor flushes buffers copied from the parent.
    if (pid == 0) {
      const std::string out = (dir / "out").string(), portFile = (dir / "port").string(),
                        control = (dir / "control").string();
      freopen(out.c_str(), "w", stdout);
      execl(SINK_BINARY, SINK_BINARY, "--listen", "127.0.0.1:0", "--port-file", portFile.c_str(), "--control",
            control.c_str(), "--invalid", "2", static_cast<char*>(nullptr));
      _exit(127);
    }
    testsupport::Eventually([&] { return !readAll(dir / "port").empty(); }, std::chrono::seconds(5));
    const std::string port = readAll(dir / "port");
    ASSERT_FALSE(port.empty()) << "sink did not start";
    const std::string addr = "127.0.0.1:" + std::to_string(std::stoi(port));
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Transfer.Addr = addr;
      c.Transfer.Timeout = 1;
    });
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed. After a failed fork `pid` is -1, and `kill(-1, ...)`
    // would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      // A sink killed by the signal itself would not count as exited, so this requires it to
      // handle SIGTERM and return 0.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    fs::remove_all(dir);
  }
  // Waits until a one-sample upload fails (or succeeds) as wanted; the control file is polled.
  bool uploadUntil(bool wantOk) {
    // Every attempt sends a fresh request of three samples, 100 ms apart for up to 10 seconds.
    // False means the wanted outcome was never seen.
    return testsupport::Eventually(
        [&] {
          telvar3::TransferRequest req;
          req.add_metricvalues()->set_metric("m");
          req.add_metricvalues()->set_metric("n");
          req.add_metricvalues()->set_metric("o");
          req.set_token("tok");
          return agent::rpc::ThirdPartUpload(req, true).status.ok() == wantOk;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
  }
  fs::path dir;
  pid_t pid = -1;
};

TEST_F(SinkProgram, PrintsRequestsAndFollowsItsControls) {
  // --invalid 2 of 3 samples: accepted with counts.
  telvar3::TransferRequest req;
  for (int i = 0; i < 3; ++i) req.add_metricvalues()->set_metric("sys.host.cpu.usage");
  req.set_token("tok");
  auto res = agent::rpc::ThirdPartUpload(req, false);
  ASSERT_TRUE(res.status.ok()) << res.status.message();
  EXPECT_EQ(std::get<int64_t>(res.result["Invalid"]), 2);

  std::ofstream(dir / "control") << "fail\n";
  EXPECT_TRUE(uploadUntil(false));
  // The failure must have been observed before this signal. Sent earlier, the toggle could turn
  // the failure on instead of off.
  kill(pid, SIGUSR1);  // toggles the failure off again
  EXPECT_TRUE(uploadUntil(true));
  std::ofstream(dir / "control") << "hang\n";
  common::Status st;
  // Calls may still succeed until the sink has read "hang", so the update is repeated. Looking for
  // the deadline text tells a hang from an ordinary failure, and `st` keeps the last status for
  // the message.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        st = agent::rpc::Update({agent::sample::GaugeValue("m", 1)}, false);
        return st.message().find("DeadlineExceeded") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << st.message();
  std::ofstream(dir / "control") << "ok\n";
  EXPECT_TRUE(uploadUntil(true));

  const std::string out = readAll(dir / "out");
  std::istringstream lines(out);
  std::string first;
  // The first line belongs to the upload at the top of the test, the first request this sink
  // received.
  std::getline(lines, first);
  EXPECT_TRUE(first.starts_with(R"({"method":"/telvar3.Transfer/Update","request":{"SessionId":")")) << first;
  EXPECT_NE(first.find(R"("Token":"***")"), std::string::npos) << first;
  // The closing quote is part of the search: a printed "Token":"tok" would match, while the field
  // name Token does not.
  EXPECT_EQ(out.find("tok\""), std::string::npos) << "token printed";
}

// The ZooKeeper client's diagnostics go to standard error or --log, never into files of the working
// directory. ZooKeeper is a closed loopback port here: the client complains, registration fails.
TEST(SinkFiles, DiagnosticsLeaveTheWorkingDirectoryEmpty) {
  testsupport::ScratchDir scratch;
  const std::string zk = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    const char* name;
    bool logFile;
  } cases[] = {{"standard error", false}, {"--log", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own working directory, so files left by one cannot be blamed on the other.
    // The captured output and the log lie outside it, or the emptiness check would find them.
    const std::string work = scratch.sub(std::string("work-") + (c.logFile ? "log" : "stderr"));
    const std::string log = scratch.sub(std::string("diag-") + (c.logFile ? "log" : "stderr") + ".txt");
    fs::create_directories(work);
    std::vector<std::string> argv = {SINK_BINARY, "--listen", "127.0.0.1:0", "--zk", zk, "--node", "/svc/transfer"};
    if (c.logFile) argv.insert(argv.end(), {"--log", log});
    testsupport::Child::Options opts;
    // The directory changes only in the child. A failed chdir gives 99, distinct from the exit
    // code 1 expected below.
    opts.beforeExec = [work] { return ::chdir(work.c_str()) == 0 ? 0 : 99; };
    testsupport::Child sink(argv, scratch.sub("sink.out"), scratch.sub("sink.err"), opts);
    EXPECT_EQ(sink.ExitCode(std::chrono::seconds(60)), 1);
    const std::string err = readAll(scratch.sub("sink.err"));
    EXPECT_NE(err.find("sink: cannot register under /svc/transfer"), std::string::npos) << err;
    // The registration error is expected on standard error in both cases; only the ZooKeeper
    // client's lines move to the log file.
    const std::string diagnostics = c.logFile ? readAll(log) : err;
    EXPECT_NE(diagnostics.find("sink: zookeeper: "), std::string::npos) << diagnostics;
    if (c.logFile) EXPECT_EQ(err.find("sink: zookeeper: "), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(work)) << fs::directory_iterator(work)->path();
  }
}

}  // namespace

// Counting mode: nothing is printed or kept; each second of arrivals is one line, a sample that
// arrives again is counted as a repeat, and the tracked metric's timestamps are listed per endpoint.
TEST(SinkCounts, CountsCallsRepeatsAndTrackedStampsWithoutPrinting) {
  const fs::path dir = fs::temp_directory_path() / ("sink-count-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string out = (dir / "out").string(), err = (dir / "err").string(), portFile = (dir / "port").string(),
                    count = (dir / "count").string(), control = (dir / "control").string();
  // Three updates are taken, the fourth refused: a refused call has not arrived.
  std::ofstream(control) << "accept 3\n";
  // A Child: a failed assertion below still ends the sink.
  testsupport::Child sink({SINK_BINARY, "--listen", "127.0.0.1:0", "--port-file", portFile, "--count", count, "--track",
                           "load", "--control", control},
                          out, err);
  ASSERT_TRUE(sink.Started());
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !readAll(portFile).empty() && readAll(err).find("accept=3") != std::string::npos; },
      std::chrono::seconds(5)))
      << readAll(err);
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Transfer.Addr = "127.0.0.1:" + std::to_string(std::stoi(readAll(portFile)));
    c.Transfer.Timeout = 2;
  });
  auto sample = [](const std::string& metric, int64_t ts) {
    auto v = agent::sample::GaugeValue(metric, 1);
    v.set_endpoint("host-a");
    v.set_timestamp(ts);
    return v;
  };
  // Three calls: the second repeats one sample of the first.
  ASSERT_TRUE(agent::rpc::Update({sample("load", 1700000000), sample("cpu", 1700000000)}, false).ok());
  ASSERT_TRUE(agent::rpc::Update({sample("load", 1700000000)}, false).ok());
  ASSERT_TRUE(agent::rpc::Update({sample("load", 1700000010)}, false).ok());
  ASSERT_FALSE(agent::rpc::Update({sample("load", 1700000020)}, false).ok());
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.ExitCode(std::chrono::seconds(30)), 0);

  const std::string text = readAll(count);
  EXPECT_NE(text.find("total update 3 samples 4 dup 1 alive 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("track host-a 1700000000,1700000010\n"), std::string::npos) << text;
  int64_t calls = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream f(l);
    std::string w, sec, key;
    int64_t n = 0;
    if (f >> w >> sec >> key >> n && w == "sec" && key == "update") calls += n;
  }
  EXPECT_EQ(calls, 3) << text;
  EXPECT_EQ(readAll(out), "");
  fs::remove_all(dir);
}
