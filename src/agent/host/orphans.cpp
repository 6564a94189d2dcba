#include "agent/host/orphans.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/text.h"
#include "common/file.h"
#include "log/logger.h"

namespace agent::host {

namespace {

std::atomic<bool> gSubreaper{false};

struct Commands {
  std::shared_mutex starting;  // shared while starting, exclusive while sweeping
  std::mutex mu;
  std::set<pid_t> running;
};

Commands& commands() {
  static auto* c = new Commands;  // used by command threads until the process ends
  return *c;
}

struct ChildProcess {
  pid_t pid;
  pid_t pgrp;
};

// This process's children, from every /proc/PID/stat whose parent is this process.
std::vector<ChildProcess> children() {
  std::vector<ChildProcess> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string stat;
    if (!ReadProcFile(std::string("/proc/") + e->d_name + "/stat", stat).ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (ppid != self) continue;
    out.push_back({static_cast<pid_t>(std::atol(e->d_name)), static_cast<pid_t>(pgrp)});
  }
  ::closedir(d);
  return out;
}

}  // namespace

void BecomeSubreaper() {
  if (gSubreaper.load()) return;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    gSubreaper.store(true);
  } else {
    logging::WARN("[plugins][subreaper] cannot become a child subreaper:", common::ErrnoText(errno),
                  "; what a command leaves running goes to init");
  }
}

std::shared_lock<std::shared_mutex> StartingCommand() { return std::shared_lock(commands().starting); }

void CommandStarted(pid_t pid) {
  std::lock_guard lk(commands().mu);
  commands().running.insert(pid);
}

void CommandReaped(pid_t pid) {
  std::lock_guard lk(commands().mu);
  commands().running.erase(pid);
}

int KillOrphans() {
  if (!gSubreaper.load()) return 0;
  Commands& c = commands();
  std::unique_lock starting(c.starting);
  int killed = 0;
  std::set<pid_t> signalled;  // a process stuck in the kernel may outlive its SIGKILL a while
  // Each pass kills what is there; the children of what it killed come here once it is gone.
  for (int pass = 0; pass < 1000; ++pass) {
    std::vector<pid_t> leftovers;
    {
      std::lock_guard lk(c.mu);
      for (const auto& p : children()) {
        // A command still running, or a process in its group: that group is killed when it ends.
        if (c.running.count(p.pid) != 0 || c.running.count(p.pgrp) != 0) continue;
        if (signalled.insert(p.pid).second) leftovers.push_back(p.pid);
      }
    }
    if (leftovers.empty()) break;
    // A child cannot be reaped by anyone else, so its id is not reused before the waitpid below.
    for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
    killed += static_cast<int>(leftovers.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (pid_t pid : leftovers) {
      int st;
      pid_t r = 0;
      while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (r == pid) signalled.erase(pid);  // reaped: its id may come back as another process
    }
  }
  if (killed > 0) logging::INFOF("[plugins][KillOrphans] killed %d processes a command left running", killed);
  return killed;
}

}  // namespace agent::host
