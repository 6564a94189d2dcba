// Child processes of the agent: started in a process group of their own, their output captured in
// memory, and waited for with a time limit after which the whole group is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

namespace agent::host {

struct StartOptions {
  bool captureStdout = true;   // otherwise standard output goes to /dev/null
  bool captureStderr = false;  // otherwise standard error goes to /dev/null
  std::string dir;             // working directory; empty: the agent's
  // true: `env` is the whole environment; false: the agent's, with the locale set to C (LANG,
  // LANGUAGE and every LC_ variable dropped, LANG=C and LC_ALL=C added).
  bool replaceEnv = false;
  std::vector<std::string> env;
  bool searchPath = true;      // false: argv[0] is executed as given, never looked up in PATH
  size_t maxOutput = 0;        // bytes kept of each captured stream; more fails the run (0: no limit)
  // When the child ends, what it left running in its group is killed before the child is reaped:
  // until then its id names no other group.
  bool killGroupAtExit = false;
};

// A started child process. Standard input is /dev/null, descriptors other than 0-2 are closed,
// signal dispositions and mask are reset, and the child leads a new process group, so a kill of
// the group reaches everything it started.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  // A child that was never waited for is killed with its group and reaped here.
  ~Child();

  pid_t Pid() const { return pid_; }
  // The executed path (argv[0] resolved on PATH), for log lines.
  const std::string& Path() const { return path_; }
  // The text of the whole command, for log lines.
  const std::string& CommandText() const { return text_; }
  const common::Status& StartError() const { return startErr_; }
  std::string& Stdout() { return out_; }
  std::string& Stderr() { return err_; }
  // True when a captured stream went beyond StartOptions::maxOutput (the group was then killed).
  bool OutputExceeded() const { return overflow_; }
  bool Reaped() const { return reaped_; }

 private:
  friend Child StartCommand(const std::vector<std::string>& argv, const StartOptions& opts);
  friend std::pair<common::Status, bool> CmdRunWithTimeout(Child& cmd, std::chrono::milliseconds limit,
                                                           int jobId);
  void closeFds();
  void release();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  size_t maxOutput_ = 0;
  bool killGroupAtExit_ = false;
  bool overflow_ = false;
  std::string path_;
  std::string text_;
  common::Status startErr_;
  std::string out_;
  std::string err_;
};

// Starts argv (argv[0] searched on PATH unless opts.searchPath is false). A start failure is kept in the child's StartError and
// reported again by CmdRunWithTimeout, so callers may ignore it here.
Child StartCommand(const std::vector<std::string>& argv, const StartOptions& opts = {});

// Waits for the started child for at most `limit`, collecting its captured output meanwhile.
// Finished in time: the wait result (empty on exit status 0, else "exit status N" or
// "signal: NAME") and false. Limit exceeded: SIGKILL goes to the child's whole process group, the
// child is still reaped, and the result of the kill (empty when sent) comes back with true.
// Captured output beyond the child's limit: the whole group is killed and reaped, and the error
// "output exceeds N bytes" comes back with false. `jobId` only labels the log lines.
std::pair<common::Status, bool> CmdRunWithTimeout(Child& cmd, std::chrono::milliseconds limit, int jobId);

struct CmdResult {
  std::string out;      // captured standard output (possibly partial after a timeout)
  std::string err;      // captured standard error when asked for
  common::Status status;  // start, wait or kill error
  bool timedOut = false;
};

// Starts and waits in one call.
CmdResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit, int jobId,
                     const StartOptions& opts = {});
// "sh -c line": only for command lines that really need a shell (pipelines, redirections).
CmdResult RunShell(const std::string& line, std::chrono::milliseconds limit, int jobId,
                   const StartOptions& opts = {});

// A job number in [0, 999] for the log lines of one command.
int RandJobId();

}  // namespace agent::host
