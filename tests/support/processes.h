// Pieces of the end-to-end tests that run the built programs: child processes with their output in
// files, waiting on a condition (Eventually, from eventually.h), the sink program and the requests it
// printed, the spool files the agent wrote, and the agent's configuration file.
//
//   testsupport::Sink sink(dir.path(), "sink", zk.ConnectString());   // registered in ZooKeeper
//   testsupport::AgentConfig cfg;  cfg.zk = zk.ConnectString(); ...
//   testsupport::WriteAgentConfig(dir.sub("cfg.json"), cfg);
//   testsupport::Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
//   testsupport::Eventually([&] { return !testsupport::SinkUploads(sink.Out()).empty(); }, 60s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace testsupport {

// The whole file; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& p);
// The last `bytes` of a file, marked when cut.
std::string Tail(const std::filesystem::path& p, size_t bytes = 6000);

// A child process with its standard output and error in files; killed and reaped when still
// running at scope end. It dies with the test program (a crashed test leaves nothing behind).
class Child {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) the environment
    // Runs in the child between fork and exec (system calls only: the parent may have threads). A
    // non-zero result ends the child with that status instead of running the program.
    std::function<int()> beforeExec;
  };
  Child(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err)
      : Child(std::move(argv), out, err, Options{}) {}
  Child(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err,
        Options opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  bool Running();
  // Exit code once exited normally within `limit`; -1 otherwise (still running, or killed).
  int ExitCode(std::chrono::milliseconds limit);
  // Raw wait status once reaped (valid after Running() returned false).
  int Status() const { return status_; }
  // SIGKILL and reap.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// ---- the sink program and what it printed

// Identifies one sample across the sink's output and the spool lines: metric, endpoint, tags and
// timestamp.
std::string SampleKey(const nlohmann::json& m);

struct Upload {
  std::vector<std::string> keys;
  std::vector<int64_t> stamps;
};

// The transfer requests ("/telvar3.Transfer/Update") the sink printed from byte `from` on (complete
// lines only). A sink that answers with failure prints the request all the same.
std::vector<Upload> SinkUploads(const std::filesystem::path& out, size_t from = 0);
std::set<std::string> UploadedKeys(const std::filesystem::path& out, size_t from = 0);
// How often each sample arrived.
std::map<std::string, int> UploadedKeyCounts(const std::filesystem::path& out, size_t from = 0);

// The requests of one method ("/telvar3.HeartBeater/HeartbeatAlive") the sink printed, in order.
std::vector<nlohmann::json> SinkRequests(const std::filesystem::path& out, const std::string& method);

// The sink program with its files in `dir`: NAME.out (one JSON line per request), NAME.err,
// NAME.control (its mode) and NAME.port.
// ---- CPUs

// The highest-numbered CPU this process may run on (-1 if the mask cannot be read).
int HighestCpu();
// For Child::Options::beforeExec: binds the child to `cpu` (0, or errno if the kernel refuses).
int PinToCpu(int cpu);
// The "Cpus_allowed_list" of a process as the kernel prints it ("14", "0-1"); empty if unreadable.
std::string AllowedCpus(pid_t pid);

class Sink {
 public:
  // Starts it on `listen` ("127.0.0.1:0" picks a port) in mode `mode` and waits until it listens
  // and, when `zk` is not empty, has registered itself under every node of `nodes`.
  Sink(const std::string& dir, const std::string& name, const std::string& zk,
       const std::string& listen = "127.0.0.1:0", const std::string& mode = "ok",
       const std::string& nodes = "/platform/transfer,/platform/heartbeat", Child::Options opts = {});
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::filesystem::path Out() const { return base_ + ".out"; }
  std::filesystem::path Err() const { return base_ + ".err"; }
  size_t OutSize() const;
  // Writes the mode words ("ok", "fail", "hang", ...) and waits until the sink reports them.
  bool SetMode(const std::string& mode);
  Child& Process() { return *child_; }

 private:
  std::string base_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  bool ready_ = false;
};

// ---- the spool

// Spool files (names made of digits) in `dir`, in name order.
std::vector<std::filesystem::path> SpoolFiles(const std::filesystem::path& dir);

// The spool read the way the resender reads it: line by line, each line one JSON sample.
struct SpoolContent {
  std::map<std::string, int> keys;  // samples of the lines that decode, with their counts
  size_t lines = 0;                 // complete lines
  size_t undecodable = 0;           // complete lines that do not decode as a sample
  size_t tornTails = 0;             // files whose last line has no line end
  size_t Samples() const;
};
SpoolContent ReadSpool(const std::filesystem::path& dir);
std::set<std::string> SpooledKeys(const std::filesystem::path& dir);

// ---- the agent

// The agent's configuration for tests: short intervals, everything on loopback.
struct AgentConfig {
  std::string ip = "127.0.0.1";
  std::string zk;
  // Service nodes: NS/transfer and NS/heartbeat.
  std::string ns = "/platform";
  std::string logdir;
  std::string spool;
  std::string spoolgray;
  int httpPort = 0;  // 0: the HTTP API is off
  int bodyBudget = 0;  // http.body_budget in MiB; 0: not set (the default)
  int transferTimeout = 2;
  int connMaxAge = 0;  // transfer.conn_max_age in seconds; 0: not set (the default)
  int splittime = 2;
  int packageSize = 500;
  int packageFrequency = 1;
  int queuelen = 10000;
  std::string loglevel = "INFO";
  // Collection intervals in seconds.
  int cpu = 1, net = 2, mem = 1, load = 2, diskio = 2, agent = 2;
};
std::string AgentConfigJson(const AgentConfig& c);
void WriteAgentConfig(const std::filesystem::path& path, const AgentConfig& c);

// The log files of `logdir` (tails), for failure messages.
std::string LogTails(const std::filesystem::path& logdir, size_t bytes = 6000);
// Everything the agent logged so far (all files of `logdir`).
std::string AllLogs(const std::filesystem::path& logdir);

// Resident set of a process in KiB from /proc/PID/status ("VmRSS", "VmHWM"); -1 when unreadable.
int64_t ProcStatusKiB(pid_t pid, const std::string& field);
// The names of a process's threads (/proc/PID/task/*/comm, as top -H shows them).
std::multiset<std::string> ThreadNames(pid_t pid);
// The names joined by spaces, for failure messages.
std::string JoinNames(const std::multiset<std::string>& names);

}  // namespace testsupport
