// The agent's entry: options, the one-shot modes, and the daemon: signals, configuration, logger,
// then the agent until a stop signal.
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/complete.h"
#include "agent/config/config.h"
#include "agent/http/server.h"
#include "agent/oneshot/oneshot.h"
#include "agent/status/check.h"
#include "common/file.h"
#include "common/flags.h"
#include "common/numbers.h"
#include "common/scheduler.h"
#include "log/logger.h"

namespace {

// ---- command line

// Parses the options; help or a bad option ends the process with status 2.
void parseOptions(common::FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out;
  switch (flags.Parse(args, out)) {
    case common::FlagSet::Result::kOk:
      return;
    case common::FlagSet::Result::kHelp:
    case common::FlagSet::Result::kError:
      std::fputs(out.c_str(), stderr);
      std::exit(2);
  }
}

[[noreturn]] void usageError(const common::FlagSet& flags, const std::string& msg) {
  std::fprintf(stderr, "%s\n%s", msg.c_str(), flags.Usage().c_str());
  std::exit(2);
}

// The options of the one-shot commands, checked together; returns the -plugin time limit in seconds.
int64_t checkOneShotOptions(const common::FlagSet& flags, bool once, const std::string& pluginFile,
                            const std::string& timeoutText) {
  constexpr int64_t kMaxTimeout = 86400;
  const bool plugin = flags.IsSet("plugin");
  if (once && plugin) usageError(flags, "-once and -plugin cannot be combined");
  if (plugin && pluginFile.empty()) usageError(flags, "-plugin needs a file");
  if (flags.IsSet("timeout") && !plugin) usageError(flags, "-timeout is the time limit of -plugin");
  if ((once || plugin) && !flags.Args().empty()) usageError(flags, "unexpected argument: " + flags.Args()[0]);
  int64_t seconds = 0;
  if (common::ParseInt64(timeoutText, seconds) != common::NumErr::None || seconds < 1 || seconds > kMaxTimeout)
    usageError(flags, "invalid value " + common::QuoteText(timeoutText) + " for -timeout: whole seconds from 1 to " +
                          std::to_string(kMaxTimeout));
  return seconds;
}

std::string workingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? "" : p.string();
}

// ---- signals

int gSignalPipe[2] = {-1, -1};
// Set by the first stop signal. A stop signal that finds it set ends the process at once: whoever
// sends it does not want to wait for the clean stop any more.
std::atomic_flag gStopSeen = ATOMIC_FLAG_INIT;

bool isStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT; }

extern "C" void onSignal(int sig) {
  int saved = errno;
  if (isStopSignal(sig) && gStopSeen.test_and_set()) {
    static const char kMsg[] = "[main] second stop signal, ending at once\n";
    ssize_t w = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)w;
    // The signal's own default action, as before the agent subscribed to it: it is pending until
    // this handler returns, then ends the process.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
    return;
  }
  unsigned char b = static_cast<unsigned char>(sig);
  // Signals wait in the pipe in order until the main thread reads them; once the pipe is full (or
  // no longer read, during the stop) later ones are dropped.
  ssize_t r = ::write(gSignalPipe[1], &b, 1);
  (void)r;
  errno = saved;
}

void openSignalPipe() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) STDERR_FATAL(std::string("[main] signal pipe: ") + common::ErrnoText(errno), 1);
  ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
}

void catchSignals(std::initializer_list<int> sigs) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : sigs) ::sigaction(sig, &sa, nullptr);
}

// SIGHUP asks for a reload; SIGINT, SIGTERM and SIGQUIT for a stop (SIGKILL and SIGSTOP cannot be
// caught). They are taken from the start of the daemon, so that one that comes while the agent
// starts neither ends it half started nor is lost: it waits in the pipe, and the reload or the
// orderly stop runs once the start is complete.
void subscribeSignals() {
  openSignalPipe();
  catchSignals({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
  }
  return "signal " + std::to_string(sig);
}

// Blocks until a stop signal arrives and logs it. A hang-up on the way reloads the
// configuration as the reload route does (a bad file is logged and the running one kept).
void waitForStop() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) STDERR_FATAL(std::string("[main] signal pipe: ") + common::ErrnoText(errno), 1);
    if (!isStopSignal(b)) {
      logging::INFOF("[main] reload config.Signal: %s\n", signalName(b));
      agent::config::Reload();
      continue;
    }
    break;
  }
  std::string name = signalName(b);
  STDERR_LOG("[main] stop begin.Signal: " + name + "\n");
  logging::INFOF("[main] stop agent.Signal: %s\n", name);
}

}  // namespace

int main(int argc, char** argv) {
  std::string argv0 = argc > 0 ? argv[0] : "agent";
  common::FlagSet flags(argv0);
  std::string* cfgPath = flags.String("c", agent::config::DefaultConfigPath(argv0, workingDir()),
                                      "configuration file, json format");
  bool* version = flags.Bool("v", false, "show version");
  bool* upload = flags.Bool("u", false, "upload data");
  std::string* data = flags.String("d", "", "post data");
  bool* check = flags.Bool("t", false, "check the configuration file and exit");
  bool* once = flags.Bool("once", false,
                          "collect every group once, print the samples and exit (nothing is sent or written)");
  std::string* pluginFile = flags.String("plugin", "", "run the plugin script FILE once, print its samples and exit");
  std::string* timeoutText = flags.String("timeout", "60", "time limit of the -plugin run in seconds");
  bool* status = flags.Bool("status", false, "ask the running agent for its status (a monitoring check: exit 0 ok, 1 warning, 2 critical, 3 unknown)");
  parseOptions(flags, argc, argv);
  const int64_t pluginTimeout = checkOneShotOptions(flags, *once, *pluginFile, *timeoutText);

  // One-shot modes. The version is tested before the upload.
  if (*version) {
    std::printf("%s\n", AGENT_VERSION);
    return 0;
  }
  // Configuration check: the loader of the start and the reload, and nothing else (no log, no
  // listener, no name service).
  if (*check) {
    std::vector<std::string> warnings;
    std::string err = agent::config::CheckConfig(*cfgPath, &warnings);
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::printf("configuration ok\n");
    return 0;
  }
  if (*once) return agent::oneshot::RunOnce(*cfgPath);
  if (flags.IsSet("plugin")) return agent::oneshot::RunPlugin(*pluginFile, pluginTimeout);
  // Status check: asks the running agent on the port of the configuration.
  if (*status) return agent::status::StatusCommand(*cfgPath);
  // Upload mode: hands the -d payload to the running agent and ends.
  if (*upload) {
    agent::config::LoadConfig(*cfgPath, false);
    agent::http::UploadMode(*data);
  }

  // The daemon.
  subscribeSignals();
  // One malloc arena instead of up to eight per core: the daemon's mostly idle threads would
  // otherwise each keep an arena of partly used pages (about 4 MiB of resident memory measured
  // idle with eight; a second arena alone kept 200-300 KiB of slack). The busy paths (a push, an
  // encoding, a collection) seldom overlap, and each thread's malloc cache takes most small
  // allocations without the lock. glibc's own MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
  // No transparent huge pages: on a host that gives them to every mapping, one thread's stack or a
  // stretch of heap would take 2 MiB for the few KiB it uses (measured: a stack of 2 MiB resident).
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

  agent::config::LoadConfig(*cfgPath, true);
  auto cfg = agent::config::Config();
  logging::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize,
                      cfg->Log.Loglevel);
  agent::config::LogLoadWarnings();
  if (agent::config::TransferToken() == agent::config::kDefaultTransferToken)
    logging::WARN("[main] transfer.token is not set: the built-in default token is in use");
  // The kernel release, before the history samplers: the disk reader reads it at its first run.
  agent::cgroup::SetCGroupSwitch();

  // The periodic work (groups, samplers, sweepers, heartbeats, cleaner, ticker) runs as jobs of one
  // scheduler and a few workers, not on a thread per loop.
  common::Scheduler& sched = common::Background();
  sched.SetReport([](const std::string& line) { logging::ERROR(line); });
  {
    agent::Agent agent(sched);
    agent.Start();
    waitForStop();
    agent.Stop();
  }
  sched.Stop();
  STDERR_LOG("[main] stopping agent ok");
  logging::Stop();
  return 0;
}
