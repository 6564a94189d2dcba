#include "agent/host/cmdrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/host/orphans.h"
#include "common/file.h"
#include "common/random.h"
#include "common/thread_name.h"
#include "log/logger.h"

extern char** environ;

namespace agent::host {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string resolvePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    pos = end + 1;
  }
  return name;
}

// The agent's own environment with the locale fixed to C: the collectors read numbers and column
// names out of command output, and a host locale such as de_DE prints "13,3" where "13.3" is read.
std::vector<std::string> cLocaleEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("LC_", 0) == 0 || v.rfind("LANG=", 0) == 0 || v.rfind("LANGUAGE=", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.emplace_back("LANG=C");
  env.emplace_back("LC_ALL=C");
  return env;
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out.push_back(' ');
    out += argv[i];
  }
  return out;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig).c_str());
  }
  return "wait status " + std::to_string(status);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Reads what is available without blocking; false once the pipe is at its end (or broken).
// Beyond `cap` bytes (0: no cap) nothing more is kept and `overflow` is set.
bool drainFd(int fd, std::string& into, size_t cap, bool& overflow) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t len = static_cast<size_t>(n);
      if (cap > 0 && len > cap - std::min(cap, into.size())) {
        into.append(buf, cap - std::min(cap, into.size()));
        overflow = true;
        return true;
      }
      into.append(buf, len);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Non-blocking reap; true when the child is gone (status filled). With `killGroup` the child's
// group is killed once it has ended and before it is reaped, while its id is still taken.
bool tryReap(pid_t pid, int& status, bool killGroup) {
  if (killGroup) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      status = 0;  // ECHILD: reaped elsewhere
      CommandReaped(pid);
      return true;
    }
    if (info.si_pid == 0) return false;  // still running
    ::kill(-pid, SIGKILL);
  }
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    // Else reaped, or ECHILD: someone else reaped it (or SIGCHLD is ignored); nothing is left to wait for.
    if (r != pid) status = 0;
    CommandReaped(pid);
    return true;
  }
}

// Waits for the child to end, reading its pipes, until `deadline`. True when the child was reaped
// and both pipes reached their end. False also as soon as a pipe goes beyond `cap` when
// `stopOnOverflow` is set.
bool waitUntil(pid_t pid, int pidfd, int& outFd, int& errFd, std::string& out, std::string& err,
               bool& reaped, int& status, SteadyClock::time_point deadline, bool needPipesClosed, size_t cap,
               bool& overflow, bool stopOnOverflow, bool killGroup) {
  for (;;) {
    if (overflow && stopOnOverflow) return false;
    if (!reaped && tryReap(pid, status, killGroup)) reaped = true;
    if (reaped && (!needPipesClosed || (outFd < 0 && errFd < 0))) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1;
    if (outFd >= 0) {
      outIdx = n;
      fds[n++] = {outFd, POLLIN, 0};
    }
    if (errFd >= 0) {
      errIdx = n;
      fds[n++] = {errFd, POLLIN, 0};
    }
    if (!reaped && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    // Without a pidfd the child's end is noticed by polling waitpid.
    int timeout = static_cast<int>(left);
    if (!reaped && pidfd < 0) timeout = std::min(timeout, 10);
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (outIdx >= 0 && fds[outIdx].revents) {
      if (!drainFd(outFd, out, cap, overflow)) {
        ::close(outFd);
        outFd = -1;
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      if (!drainFd(errFd, err, cap, overflow)) {
        ::close(errFd);
        errFd = -1;
      }
    }
  }
}

}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  release();
  pid_ = std::exchange(o.pid_, -1);
  outFd_ = std::exchange(o.outFd_, -1);
  errFd_ = std::exchange(o.errFd_, -1);
  reaped_ = std::exchange(o.reaped_, false);
  maxOutput_ = o.maxOutput_;
  overflow_ = o.overflow_;
  path_ = std::move(o.path_);
  text_ = std::move(o.text_);
  startErr_ = std::move(o.startErr_);
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  return *this;
}

Child::~Child() { release(); }

void Child::closeFds() {
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  outFd_ = errFd_ = -1;
}

void Child::release() {
  closeFds();
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    CommandReaped(pid_);
    reaped_ = true;
  }
  pid_ = -1;
}

Child StartCommand(const std::vector<std::string>& argv, const StartOptions& opts) {
  Child c;
  c.text_ = joinArgs(argv);
  if (argv.empty()) {
    c.startErr_ = common::Status::Error("exec: no command");
    return c;
  }
  c.path_ = opts.searchPath ? resolvePath(argv[0]) : argv[0];
  c.maxOutput_ = opts.maxOutput;
  c.killGroupAtExit_ = opts.killGroupAtExit;

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closePipes = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((opts.captureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (opts.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    c.startErr_ = common::Status::Error("pipe: " + common::ErrnoText(errno));
    closePipes();
    return c;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.captureStdout)
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.captureStderr)
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The agent's sockets and files are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Ignored signals survive exec; a pipeline stage must die of SIGPIPE like it does in a terminal.
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = opts.replaceEnv ? opts.env : cLocaleEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char** envArg = envp.data();

  pid_t pid = -1;
  int rc;
  {
    auto starting = StartingCommand();
    rc = opts.searchPath ? posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envArg)
                         : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envArg);
    if (rc == 0) CommandStarted(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  outPipe[1] = errPipe[1] = -1;
  if (rc != 0) {
    c.startErr_ = common::Status::Error("fork/exec " + c.path_ + ": " + common::ErrnoText(rc));
    closePipes();
    return c;
  }
  c.pid_ = pid;
  c.outFd_ = outPipe[0];
  c.errFd_ = errPipe[0];
  for (int fd : {c.outFd_, c.errFd_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return c;
}

std::pair<common::Status, bool> CmdRunWithTimeout(Child& cmd, std::chrono::milliseconds limit, int jobId) {
  if (!cmd.startErr_.ok()) return {cmd.startErr_, false};
  if (cmd.pid_ <= 0 || cmd.reaped_) return {common::Status::Error("exec: not started"), false};

  int pidfd = pidfdOpen(cmd.pid_);
  int status = 0;
  auto deadline = SteadyClock::now() + limit;
  bool done = waitUntil(cmd.pid_, pidfd, cmd.outFd_, cmd.errFd_, cmd.out_, cmd.err_, cmd.reaped_, status,
                        deadline, true, cmd.maxOutput_, cmd.overflow_, true, cmd.killGroupAtExit_);
  if (done) {
    if (pidfd >= 0) ::close(pidfd);
    std::string text = waitStatusText(status);
    return {text.empty() ? common::Status() : common::Status::Error(text), false};
  }

  common::Status killResult;
  if (cmd.overflow_) {
    // A child that writes without end would hold the agent's memory: it goes with its group.
    logging::WARNF("[plugins][CmdRunWithTimeout] output exceeds %d bytes, process:%s will be killed,jobid:%d",
                   static_cast<int64_t>(cmd.maxOutput_), cmd.path_, jobId);
  } else {
    logging::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", cmd.path_, jobId);
  }
  if (::kill(-cmd.pid_, SIGKILL) != 0) {
    std::string e = common::ErrnoText(errno);
    logging::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d", cmd.path_, e, jobId);
    killResult = common::Status::Error(e);
  }
  // Reap the child so no zombie stays; what the group wrote before dying is kept. A process stuck
  // in the kernel can outlive SIGKILL for a while: it is then handed to a reaper thread so that
  // the caller is not held beyond its limit by much.
  bool ignored = false;
  if (!cmd.reaped_) {
    bool gone = waitUntil(cmd.pid_, pidfd, cmd.outFd_, cmd.errFd_, cmd.out_, cmd.err_, cmd.reaped_, status,
                          SteadyClock::now() + std::chrono::seconds(1), false, cmd.maxOutput_, ignored, false,
                          false);  // the group was killed above
    if (!gone) {
      pid_t pid = cmd.pid_;
      try {
        std::thread([pid] {
          common::SetThreadName("cmd.reap");
          int st;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
          CommandReaped(pid);
        }).detach();
      } catch (const std::system_error& e) {
        // No thread to be had: the child stays a zombie rather than holding the caller, or ending
        // the process with the exception.
        logging::ERRORF("[plugins][CmdRunWithTimeout] process:%s left unreaped, no reaper thread: %s,jobid:%d",
                        cmd.path_, e.what(), jobId);
      }
      cmd.reaped_ = true;
    }
  }
  for (int* fd : {&cmd.outFd_, &cmd.errFd_}) {
    if (*fd < 0) continue;
    drainFd(*fd, fd == &cmd.outFd_ ? cmd.out_ : cmd.err_, cmd.maxOutput_, ignored);
    ::close(*fd);
    *fd = -1;
  }
  if (pidfd >= 0) ::close(pidfd);
  if (cmd.overflow_) {
    return {common::Status::Error("output exceeds " + std::to_string(cmd.maxOutput_) + " bytes"), false};
  }
  return {killResult, true};
}

CmdResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit, int jobId,
                     const StartOptions& opts) {
  Child c = StartCommand(argv, opts);
  auto [st, timedOut] = CmdRunWithTimeout(c, limit, jobId);
  CmdResult r;
  r.out = std::move(c.Stdout());
  r.err = std::move(c.Stderr());
  r.status = std::move(st);
  r.timedOut = timedOut;
  return r;
}

CmdResult RunShell(const std::string& line, std::chrono::milliseconds limit, int jobId, const StartOptions& opts) {
  return RunCommand({"sh", "-c", line}, limit, jobId, opts);
}

int RandJobId() {
  return static_cast<int>(common::RandInt(1000));
}

}  // namespace agent::host
