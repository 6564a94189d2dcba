// The delivery path with real processes: ZooKeeper, the sink registered in it, and the agent.
// Samples reach the sink; while the sink fails they are spooled; once it recovers the spool is resent
// and emptied; a stop while a batch is failing leaves that batch in the spool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class P>
bool eventually(P pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

// A child process with its output in files; killed and reaped when still running at scope end.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A crashed test program must not leave the child behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(127);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  bool Running() {
    if (reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = st;
      return false;
    }
    return true;
  }
  // Exit code once exited normally within `limit`; -1 otherwise.
  int ExitCode(std::chrono::seconds limit) {
    eventually([&] { return !Running(); }, limit);
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

std::string text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Identifies one sample across the sink's output and the spool lines.
std::string sampleKey(const Json& m) {
  auto field = [&](const char* k) { return m.contains(k) ? text(m[k]) : std::string(); };
  return field("Metric") + "|" + field("Endpoint") + "|" + field("Tags") + "|" + field("Timestamp");
}

struct Upload {
  std::vector<std::string> keys;
  std::vector<int64_t> stamps;
};

// The transfer requests the sink printed from byte `from` on (complete lines only).
std::vector<Upload> uploads(const fs::path& out, size_t from = 0) {
  std::string all = slurp(out);
  std::vector<Upload> res;
  if (from > all.size()) return res;
  size_t pos = from;
  for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    Json line = Json::parse(all.substr(pos, nl - pos), nullptr, false);
    if (line.is_discarded() || line.value("method", "") != "/telvar3.Transfer/Update") continue;
    const Json& req = line["request"];
    if (!req.contains("MetricValues")) continue;
    Upload u;
    for (const auto& m : req["MetricValues"]) {
      u.keys.push_back(sampleKey(m));
      if (m.contains("Timestamp")) u.stamps.push_back(std::stoll(text(m["Timestamp"])));
    }
    if (!u.keys.empty()) res.push_back(std::move(u));
  }
  return res;
}

std::set<std::string> uploadedKeys(const fs::path& out, size_t from) {
  std::set<std::string> keys;
  for (auto& u : uploads(out, from)) keys.insert(u.keys.begin(), u.keys.end());
  return keys;
}

// Spool files (numeric names) in `dir`.
std::vector<fs::path> spoolFiles(const fs::path& dir) {
  std::vector<fs::path> res;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return res;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (e.is_regular_file() && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      res.push_back(e.path());
    }
  }
  return res;
}

// The samples held in the spool files of `dir` (complete lines only).
std::set<std::string> spooledKeys(const fs::path& dir) {
  std::set<std::string> keys;
  for (auto& f : spoolFiles(dir)) {
    std::string all = slurp(f);
    size_t pos = 0;
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      Json m = Json::parse(all.substr(pos, nl - pos), nullptr, false);
      if (!m.is_discarded() && m.is_object()) keys.insert(sampleKey(m));
    }
  }
  return keys;
}

class DeliveryPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(zk.Running());
  }

  void setSink(const std::string& mode, int wantFail) {
    std::ofstream(dir.sub("sink.control")) << mode << "\n";
    // The sink polls its control file; wait until it reports the new mode.
    const std::string ack = "sink: mode fail=" + std::to_string(wantFail);
    size_t from = slurp(dir.sub("sink.err")).size();
    ASSERT_TRUE(eventually([&] { return slurp(dir.sub("sink.err")).find(ack, from) != std::string::npos; }, 20s))
        << slurp(dir.sub("sink.err"));
  }

  std::string diagnostics() {
    std::string d = "--- sink stderr\n" + slurp(dir.sub("sink.err")) + "--- agent stdout\n" +
                    slurp(dir.sub("agent.out")) + "--- agent stderr\n" + slurp(dir.sub("agent.err"));
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir.sub("log"), ec)) {
      std::string log = slurp(e.path());
      if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
      d += "--- " + e.path().filename().string() + "\n" + log;
    }
    return d;
  }

  testsupport::ScratchDir dir;
  testsupport::ZkServer& zk = testsupport::ZkServer::Shared();
};

TEST_F(DeliveryPath, DeliversSpoolsResendsAndSpoolsOnStop) {
  const fs::path sinkOut = dir.sub("sink.out"), spool = dir.sub("spool");
  std::ofstream(dir.sub("sink.control")) << "ok\n";
  Child sink({SINK_BINARY, "--listen", "127.0.0.1:0", "--zk", zk.ConnectString(), "--node",
              "/platform/transfer,/platform/heartbeat", "--control", dir.sub("sink.control"), "--port-file",
              dir.sub("sink.port")},
             sinkOut, dir.sub("sink.err"));
  ASSERT_TRUE(sink.Started());
  ASSERT_TRUE(eventually(
      [&] { return slurp(dir.sub("sink.err")).find("registered /platform/heartbeat") != std::string::npos; }, 60s))
      << slurp(dir.sub("sink.err"));

  fs::create_directories(dir.sub("log"));
  std::ofstream(dir.sub("cfg.json")) << R"({
  "ip": "127.0.0.1",
  "zk": ")" << zk.ConnectString() << R"(",
  "heartbeat": {"ns": "/platform/heartbeat", "timeout": 2, "alive_interval": 5},
  "transfer": {"ns": "/platform/transfer", "gray": "", "enabled": true, "interval": 2, "timeout": 2},
  "interval": {"cpu": 1, "net": 2, "mem": 1, "load": 2, "diskio": 2, "agent": 2},
  "log": {"logdir": ")" << dir.sub("log") << R"(", "logprefix": "agent_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "INFO", "logretention": 86400},
  "collector": {
    "ifaceprefix": ["eth", "en", "lo"],
    "diskstats": {"deviceName": {"whitelist": ["."], "blacklist": ["^loop", "^ram"]}},
    "filesys": {
      "fileSystem": {"whitelist": [], "blacklist": ["tmpfs", "overlay", "squashfs"]},
      "mountDevice": {"whitelist": ["^/dev/"], "blacklist": []},
      "mountPoint": {"whitelist": [], "blacklist": []}
    }
  },
  "http": {"enabled": false},
  "package": {"size": 500, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 2, "retentiontime": 86400, "datadir": ")"
                                << spool.string() << R"(", "datadirgray": ")" << dir.sub("spoolgray") << R"("}
})";
  Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
  ASSERT_TRUE(agent.Started());

  {
    SCOPED_TRACE("samples reach the sink");
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& u : uploads(sinkOut)) {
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
    ASSERT_NO_FATAL_FAILURE(setSink("fail", 1));
    // Three failed attempts with pauses of up to 4 and 29 seconds between them.
    ASSERT_TRUE(eventually([&] { return !spooledKeys(spool).empty(); }, 90s)) << diagnostics();
    spooledWhileFailing = spooledKeys(spool);
  }

  {
    SCOPED_TRACE("a recovered sink receives the spooled samples and the spool empties");
    // Taken before the switch: every sample of the spool must be delivered after it.
    const size_t from = slurp(sinkOut).size();
    ASSERT_NO_FATAL_FAILURE(setSink("ok", 0));
    std::set<std::string> missing;
    // The resender may sit in a retry pause (up to 29 s), a pause between retries of a chunk (up to
    // 32 s) and the pause after each resent file (up to 32 s).
    bool drained = eventually(
        [&] {
          if (!spoolFiles(spool).empty()) return false;
          auto got = uploadedKeys(sinkOut, from);
          missing.clear();
          for (auto& k : spooledWhileFailing) {
            if (!got.count(k)) missing.insert(k);
          }
          return missing.empty();
        },
        150s);
    ASSERT_TRUE(drained) << spoolFiles(spool).size() << " spool files left, " << missing.size() << " of "
                         << spooledWhileFailing.size() << " spooled samples not resent, e.g. "
                         << (missing.empty() ? "" : *missing.begin()) << "\n"
                         << diagnostics();
    ASSERT_TRUE(agent.Running()) << diagnostics();
  }

  {
    SCOPED_TRACE("a stop while a batch is failing spools it and exits 0");
    ASSERT_NO_FATAL_FAILURE(setSink("fail", 1));
    // Printed after the sink reported the mode: refused.
    const size_t from = slurp(sinkOut).size();
    // A refused upload: the agent now holds that batch in its retry pauses.
    std::vector<Upload> refused;
    ASSERT_TRUE(eventually(
        [&] {
          refused = uploads(sinkOut, from);
          return !refused.empty();
        },
        60s))
        << diagnostics();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.ExitCode(30s), 0) << diagnostics();
    auto inSpool = spooledKeys(spool);
    size_t lost = 0;
    for (auto& k : refused.back().keys) lost += !inSpool.count(k);
    EXPECT_EQ(lost, 0u) << "of " << refused.back().keys.size() << " samples of the refused batch, "
                        << inSpool.size() << " samples in the spool\n"
                        << diagnostics();
  }

  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.ExitCode(20s), 0);
}

}  // namespace
