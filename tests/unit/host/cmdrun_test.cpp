#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/logger.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/cmdrun.h"
#include "agent/host/text.h"
#include "agent/host/proc.h"
#include "common/file.h"
#include "support/env_scope.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using agent::host::CmdRunWithTimeout;
using agent::host::RunCommand;
using agent::host::RunShell;
using agent::host::StartCommand;
using testsupport::Eventually;

namespace {

// Live process ids whose process group is `pgid` (/proc/<pid>/stat, field 5). Killed orphans
// linger as zombies until init reaps them; they are dead and not ours to reap, so they do not count.
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  agent::host::ProcFs proc;
  auto pids = proc.Pids();
  if (!pids) return out;
  for (pid_t pid : *pids) {
    auto text = common::ReadFile(proc.PidDir(pid) + "/stat");
    if (!text) continue;
    auto close = text->rfind(')');
    if (close == std::string::npos) continue;
    auto f = agent::host::Fields(text->substr(close + 1));
    if (f.size() > 2 && f[0] != "Z" && f[2] == std::to_string(pgid)) out.push_back(pid);
  }
  return out;
}

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// True when `pid` is no longer our child (reaped) and no longer exists at all (no zombie).
bool fullyGone(pid_t pid) {
  int st;
  bool notChild = waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
  return notChild && !common::IsExist("/proc/" + std::to_string(pid));
}

}  // namespace

TEST(CmdRunWithTimeout, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string wantErr;  // empty: success
    std::string wantOut;
  } cases[] = {
      {{"true"}, "", ""},
      {{"sh", "-c", "printf 'a b\\n'; echo err >&2"}, "", "a b\n"},
      {{"cat"}, "", ""},  // standard input is /dev/null, so cat ends at once
      {{"sh", "-c", "echo partial; exit 3"}, "exit status 3", "partial\n"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: Terminated", ""},
  };
  for (auto& c : cases) {
    auto r = RunCommand(c.argv, 10s, 1);
    EXPECT_FALSE(r.timedOut) << c.argv.back();
    EXPECT_EQ(r.status.ok(), c.wantErr.empty()) << c.argv.back();
    EXPECT_EQ(r.status.message(), c.wantErr) << c.argv.back();
    EXPECT_EQ(r.out, c.wantOut) << c.argv.back();
  }
}

TEST(CmdRunWithTimeout, StartFailureComesBackAsTheWaitResult) {
  auto child = StartCommand({"/nonexistent/definitely-not-here"});
  EXPECT_FALSE(child.StartError().ok());
  auto [st, timedOut] = CmdRunWithTimeout(child, 1s, 7);
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("No such file"), std::string::npos) << st.message();
}

TEST(CmdRunWithTimeout, CapturesOutputLargerThanAPipeBuffer) {
  // 2 MiB on standard output and 1 MiB on standard error: both pipes must be read while waiting.
  agent::host::StartOptions opts;
  opts.captureStderr = true;
  auto r = RunShell("head -c 2097152 /dev/zero; head -c 1048576 /dev/zero >&2", 20s, 2, opts);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.size(), 2097152u);
  EXPECT_EQ(r.err.size(), 1048576u);
}

// A child that writes without end, on either stream, is stopped at the cap with its whole group,
// long before its time limit; output up to the cap passes.
TEST(CmdRunWithTimeout, OutputBeyondTheCapKillsTheGroupAndFails) {
  struct Case {
    const char* what;
    std::string line;
    bool fails;
  } cases[] = {
      {"stdout without end", "sleep 60 & yes", true},
      {"stderr without end", "sleep 60 & yes >&2", true},
      {"exactly the cap", "head -c 65536 /dev/zero", false},
      {"one byte more", "head -c 65537 /dev/zero", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    agent::host::StartOptions opts;
    opts.captureStderr = true;
    opts.maxOutput = 65536;
    auto child = StartCommand({"sh", "-c", c.line}, opts);
    pid_t pid = child.Pid();
    auto [st, timedOut] = CmdRunWithTimeout(child, 60s, 9);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(child.OutputExceeded(), c.fails);
    EXPECT_EQ(st.ok(), !c.fails) << st.message();
    if (c.fails) EXPECT_EQ(st.message(), "output exceeds 65536 bytes");
    EXPECT_LE(child.Stdout().size(), 65536u);
    EXPECT_LE(child.Stderr().size(), 65536u);
    EXPECT_TRUE(fullyGone(pid));
    EXPECT_TRUE(Eventually([&] { return groupMembers(pid).empty(); }, 3s));
  }
}

// Without the PATH search a bare name is not found, even when PATH holds a program of that name.
TEST(CmdRunWithTimeout, NoPathSearchRunsOnlyTheGivenPath) {
  agent::host::StartOptions opts;
  opts.searchPath = false;
  auto r = RunCommand({"true"}, 5s, 10, opts);
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("No such file"), std::string::npos) << r.status.message();
  EXPECT_TRUE(RunCommand({"/bin/sh", "-c", "exit 0"}, 5s, 11, opts).status.ok());
}

TEST(CmdRunWithTimeout, StandardErrorIsDroppedUnlessAskedFor) {
  auto r = RunShell("echo out; echo err >&2", 5s, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
}

TEST(CmdRunWithTimeout, TimeoutKillsAPipelineWhoseLastStageHangs) {
  // The timeout is logged: bring the logger (and its writer task) up before counting threads.
  (void)logging::Enabled(logging::LevelWarn);
  int threadsBefore = threadCount();
  // The first stages finish; the last one hangs with a child of its own in the same group.
  auto child = StartCommand({"sh", "-c", "echo started; echo x | cat >/dev/null | sh -c 'sleep 60 & sleep 61'"});
  ASSERT_TRUE(child.StartError().ok());
  pid_t pid = child.Pid();
  // Let the whole pipeline come up so that there is a group to kill.
  ASSERT_TRUE(Eventually([&] { return groupMembers(pid).size() >= 3; }, 2s)) << groupMembers(pid).size() << " members";

  auto t0 = std::chrono::steady_clock::now();
  auto [st, timedOut] = CmdRunWithTimeout(child, 300ms, 4);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_LT(took, 30s);
  EXPECT_EQ(child.Stdout(), "started\n");
  EXPECT_TRUE(fullyGone(pid));
  // SIGKILL is delivered asynchronously; give the orphans a moment to die.
  EXPECT_TRUE(Eventually([&] { return groupMembers(pid).empty(); }, 3s));
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(CmdRunWithTimeout, BackgroundChildHoldingTheOutputIsKilledWithTheGroup) {
  // The shell ends at once, but its background child keeps the output pipe open.
  auto child = StartCommand({"sh", "-c", "sleep 60 & echo done"});
  pid_t pid = child.Pid();
  auto [st, timedOut] = CmdRunWithTimeout(child, 500ms, 5);
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(child.Stdout(), "done\n");
  EXPECT_TRUE(fullyGone(pid));
  EXPECT_TRUE(Eventually([&] { return groupMembers(pid).empty(); }, 3s));
}

TEST(CmdRunWithTimeout, ChildNeverWaitedForIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = StartCommand({"sh", "-c", "sleep 60 | sleep 61"});
    pid = child.Pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(fullyGone(pid));
  EXPECT_TRUE(Eventually([&] { return groupMembers(pid).empty(); }, 3s));
}

TEST(CmdRunWithTimeout, ChildLeadsItsOwnGroupWithDefaultSignals) {
  // A daemon often ignores SIGPIPE and blocks its stop signals; pipeline stages must not inherit that.
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  // The masks are read by the last stage itself (the shell replaced by it): the shell's own status
  // would show what it blocks for a moment around each fork.
  auto r = RunShell("ps -o pgid= -p $$; echo $$; exec grep -E '^Sig(Blk|Ign)' /proc/self/status", 5s, 6);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  signal(SIGPIPE, oldPipe);

  ASSERT_TRUE(r.status.ok()) << r.status.message();
  auto f = agent::host::Fields(r.out);
  ASSERT_EQ(f.size(), 6u) << r.out;
  EXPECT_EQ(f[0], f[1]);  // the shell leads its own group
  EXPECT_NE(f[0], std::to_string(getpgrp()));
  EXPECT_EQ(f[3], "0000000000000000") << r.out;  // nothing blocked
  unsigned long long ignored = std::stoull(f[5], nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(CmdRunWithTimeout, ConcurrentCallsAreIndependent) {
  std::vector<std::thread> ts;
  std::vector<agent::host::CmdResult> results(4);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i, &results] {
      results[i] = i % 2 ? RunShell("sleep 5", 200ms, i) : RunShell("echo " + std::to_string(i), 5s, i);
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].timedOut, i % 2 == 1) << i;
    if (i % 2 == 0) EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
  }
}

// Children read in the C locale whatever the agent was started with: a de_DE locale would make
// top print "13,3". Only an environment given whole is passed as it is.
TEST(CmdRunWithTimeout, ChildrenRunInTheCLocale) {
  testsupport::EnvScope env({{"LANG", "de_DE.UTF-8"},
                             {"LC_ALL", "de_DE.UTF-8"},
                             {"LC_NUMERIC", "de_DE.UTF-8"},
                             {"LC_TIME", "de_DE.UTF-8"},
                             {"LANGUAGE", "de:en"},
                             {"AGENT_TEST_KEPT", "yes"}});
  auto r = RunCommand({"env"}, 5s, 12);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  std::vector<std::string> locale;
  bool kept = false;
  for (auto& line : common::SplitLines(r.out)) {
    if (line.rfind("LC_", 0) == 0 || line.rfind("LANG", 0) == 0) locale.push_back(line);
    kept = kept || line == "AGENT_TEST_KEPT=yes";
  }
  std::sort(locale.begin(), locale.end());
  EXPECT_EQ(locale, (std::vector<std::string>{"LANG=C", "LC_ALL=C"}));
  EXPECT_TRUE(kept) << "the rest of the environment is inherited";

  agent::host::StartOptions whole;
  whole.replaceEnv = true;
  whole.env = {"LC_ALL=de_DE.UTF-8", "PATH=/usr/bin:/bin"};
  auto given = RunCommand({"/usr/bin/env"}, 5s, 13, whole);
  EXPECT_EQ(given.out, "LC_ALL=de_DE.UTF-8\nPATH=/usr/bin:/bin\n");
}
