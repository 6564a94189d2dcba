// The agent's entry: command line, start order, stop.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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

#include "agent/config/complete.h"
#include "agent/config/config.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/local_ip.h"
#include "agent/collection/collection.h"
#include "agent/heartbeat/alive.h"
#include "agent/delivery/destination.h"
#include "agent/delivery/outbox.h"
#include "agent/collectors/gauges.h"
#include "agent/rpc/pool.h"
#include "agent/http/server.h"
#include "agent/discovery/discovery.h"
#include "agent/plugins/plugin.h"
#include "agent/policy/policy.h"
#include "agent/discovery/zk/zk.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/flags.h"
#include "common/heap.h"
#include "common/scheduler.h"
#include "common/thread_name.h"
#include "common/timetext.h"
#include "log/cleaner.h"
#include "log/logger.h"

namespace {

// The long-running tasks main starts. When main returns they are asked to stop and joined, so no
// task outlives the objects it uses.
class Tasks {
 public:
  // Starts `f` on a thread named `name`.
  template <class F>
  void Start(const char* name, F&& f) {
    threads_.emplace_back([name, f = std::forward<F>(f)](std::stop_token st) mutable {
      common::SetThreadName(name);
      f(st);
    });
  }
  void StopAll() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::jthread> threads_;
};

// ---- command line

common::FlagSet* gFlags = nullptr;
std::vector<std::string> gArgs;
bool gParsed = false;

void ProcessOptions() {
  if (gParsed) return;
  gParsed = true;
  std::string out;
  switch (gFlags->Parse(gArgs, out)) {
    case common::FlagSet::Result::kOk:
      return;
    case common::FlagSet::Result::kHelp:
    case common::FlagSet::Result::kError:
      std::fputs(out.c_str(), stderr);
      std::exit(2);
  }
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
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) STDERR_FATAL(std::string("[main] signal pipe: ") + std::strerror(errno), 1);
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

// Blocks until a stop signal arrives, logs it and returns true. A hang-up on the way reloads the
// configuration as the reload route does (a bad file is logged and the running one kept).
bool stop() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) STDERR_FATAL(std::string("[main] signal pipe: ") + std::strerror(errno), 1);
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
  return true;
}

// ---- fatal log

// An errno value in the wording of our messages ("no such file or directory").
std::string errText(int e) {
  std::string s = std::strerror(e);
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

void catchFatalInfo() {
  auto cfg = agent::config::Config();
  std::string path = (std::filesystem::path(cfg->Log.Logdir) / "fatal.log").lexically_normal().string();
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    std::string err = "open " + path + ": " + errText(errno);
    logging::INFOF("[main] open fatal path err: %s \n", err);
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + common::NowGoTimeText() + "\n";
  if (int e = common::WriteAll(fd, line)) {
    logging::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", "write " + path + ": " + errText(e));
  }
  ::close(fd);
}

// Milliseconds from the start to the re-resolution of the local address: ten minutes. The fault
// tests shorten it with AGENT_TEST_RERESOLVE_MS, so that a ZooKeeper outage across it fits in a
// test run; nothing sets it in production (the unit does not, and it is not an option).
int64_t reresolveDelayMs() {
  constexpr int64_t kTenMinutes = 600'000;
  const char* v = std::getenv("AGENT_TEST_RERESOLVE_MS");
  if (v == nullptr || *v == 0) return kTenMinutes;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  return (*end == 0 && ms > 0) ? ms : kTenMinutes;
}

}  // namespace

int main(int argc, char** argv) {
  Tasks tasks;
  // Actions to run once a stop signal has arrived, before the tasks are stopped (in order).
  std::vector<std::function<void()>> onStop;

  // 1. Standard-error logger: every line carries the local date, time and source location
  //    (STDERR_LOG / STDERR_FATAL of log/logger.h); nothing to set up.
  // 2. Address pattern: compiled once inside agent::config::HasDottedQuad.
  // 3. Default configuration path from argument zero and the working directory.
  std::string argv0 = argc > 0 ? argv[0] : "agent";
  std::string defaultCfg = agent::config::DefaultConfigPath(argv0, workingDir());

  // 4. Options, then parse.
  common::FlagSet flags(argv0);
  gFlags = &flags;
  for (int i = 1; i < argc; ++i) gArgs.emplace_back(argv[i]);
  std::string* cfgPath = flags.String("c", defaultCfg, "configuration file, json format");
  bool* version = flags.Bool("v", false, "show version");
  bool* upload = flags.Bool("u", false, "upload data");
  std::string* data = flags.String("d", "", "post data");
  bool* check = flags.Bool("t", false, "check the configuration file and exit");
  ProcessOptions();

  // 5. Version, tested before upload mode.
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

  // 6. Upload mode: hand the -d payload to the running agent and end.
  if (*upload) {
    agent::config::LoadConfig(*cfgPath, false);
    agent::http::UploadMode(*data);
  }

  subscribeSignals();

  // Two malloc arenas instead of up to eight per core: the daemon's many mostly idle threads would
  // otherwise each keep an arena of partly used pages (about 4 MiB of resident memory measured
  // idle). glibc's own MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);

  // 7. Configuration.
  agent::config::LoadConfig(*cfgPath, true);
  auto cfg = agent::config::Config();

  // 8. The agent's logger.
  logging::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize,
                      cfg->Log.Loglevel);
  for (const auto& w : agent::config::LoadWarnings()) logging::WARN(w);
  if (agent::config::TransferToken() == agent::config::kDefaultTransferToken)
    logging::WARN("[main] transfer.token is not set: the built-in default token is in use");
  // The kernel release, before the history samplers: the disk reader reads it at its first run.
  agent::cgroup::SetCGroupSwitch();

  // The periodic work (groups, samplers, sweepers, heartbeats, cleaner, ticker) runs as jobs of one
  // scheduler and a few workers, not on a thread per loop.
  common::Scheduler& sched = common::Background();
  sched.SetReport([](const std::string& line) { logging::ERROR(line); });

  // 9. Name service: registers heartbeatns, transferns and, when configured, transfergray, and
  //    starts watching them. An unreachable ZooKeeper delays this by a few seconds at most.
  agent::discovery::InitNameService();

  // 10. Local address: a configured dotted quad stays; otherwise resolve it now and once more ten
  //     minutes later. Only the start ends the process when no address is found; the later run
  //     keeps the address in use (ZooKeeper may just be down for a while).
  if (!agent::config::HasDottedQuad(cfg->Ip)) {
    STDERR_LOG("[INFO][main][main] ip is not configured,resolve it");
    agent::config::InitLocalIp(true);
    // Blocking: the resolution may wait a minute per server, off the pool that collection needs,
    // and a stop ends its waits.
    sched.Add("reresolve", reresolveDelayMs(), [](std::stop_token st) -> int64_t {
      agent::config::ReresolveLocalIp({}, st);
      return -1;
    }, common::Scheduler::Run::Blocking);
  }

  // 11. Connection pools (and the gauge set, whose connection gauges they update).
  agent::collectors::RegisterGauges();
  agent::rpc::GGrpcCache();
  agent::rpc::HbsGrpcCache();
  // 12. Connection sweepers.
  agent::rpc::GGrpcCache().ClearExpireConns("transferns", sched);
  agent::rpc::HbsGrpcCache().ClearExpireConns("heartbeatns", sched);
  // 13. The delivery path: the destinations (the transfer service, then the gray one) and the
  //     outbox in front of them, whose queue holds package.queuelen samples.
  agent::delivery::Destination mainDestination(agent::delivery::MainTransfer());
  agent::delivery::Destination grayDestination(agent::delivery::GrayTransfer());
  agent::delivery::Outbox outbox(cfg->Package.Queuelen, {&mainDestination, &grayDestination},
                                 {nullptr, [] { return agent::config::Config()->Package.Size; }});
  agent::http::SetDestinations(&mainDestination, &grayDestination);
  agent::plugins::SetSampleSink([&outbox](agent::sample::MetricList v) { outbox.Submit(std::move(v)); });
  // 14. The queue consumer and the batch timer.
  outbox.Start(cfg->Package.Frequency, sched);
  // 15. Collector table.
  agent::collection::BuildMappers();
  // 16. History samplers.
  agent::collection::StartHistory(sched);
  // 17. Spool resenders: resend.datadir, and resend.datadirgray when transfer.gray is set.
  mainDestination.StartResender(sched);
  if (grayDestination.Configured()) grayDestination.StartResender(sched);
  // 18. Heartbeat loop.
  agent::heartbeat::StartHeartbeatAlive(sched);
  // Policy from the heartbeat service (plugins, watched processes and ports, kernel-log rules).
  agent::policy::StartPolicyPull(sched);
  // 19. Log cleaner.
  logging::StartCleanLog(sched, [] {
    const auto& l = agent::config::Config()->Log;
    return logging::CleanPolicy{l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Logtotalsize, l.Logretention};
  });
  // 20. HTTP API; its servers are stopped at stop so that the task can end.
  tasks.Start("http", [](std::stop_token) { agent::http::StartHttp(); });
  onStop.push_back([] { agent::http::StopHttp(); });
  // 21. CPU cgroup: join the cgroup (or remove it when switched off); the release is recorded above.
  if (agent::cgroup::CGroupSwitch) {
    agent::cgroup::StartCGroup();
  } else {
    agent::cgroup::DeleteCGroupsMountPoint();
  }

  // 22. Tick log, first line at once.
  sched.Add("ticker", 0, [](std::stop_token) -> int64_t {
    logging::INFOF("[main] ticker: %d\n", common::DefaultClock().Now());
    return 1000;
  }, common::Scheduler::Run::Inline);

  // After a burst (a push flood, a large resend) the pools hold one connection per concurrent call
  // and malloc keeps freed memory resident. Every 15 s, pooled connections idle for 20 s beyond two
  // per address are closed, and when more than 1 MiB lies free in the heap it goes back to the system.
  sched.Add("trim", 15'000, [](std::stop_token) -> int64_t {
    agent::rpc::GGrpcCache().ReleaseIdle(20, 2);
    agent::rpc::HbsGrpcCache().ReleaseIdle(20, 2);
    common::TrimHeapAbove(1 << 20);
    return 15'000;
  }, common::Scheduler::Run::Inline);

  // 23. Collection: one job per collector group after a one-second delay.
  agent::collection::Collect(sched, outbox);

  // 24. Start line.
  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  logging::INFOF("[main] start agent success");

  // 25. Start marker in the fatal log.
  catchFatalInfo();

  // 26. Wait for a stop signal, run the stop actions, stop the tasks.
  stop();
  // Clean stop. No destination starts a network attempt or a pause from here on, so the calls in
  // flight (a batch, a resend) end together by their deadline. Collection stops (what a group held
  // for want of room goes to the spool), then the batch in hand and the queued samples do.
  mainDestination.RequestStop();
  grayDestination.RequestStop();
  agent::collection::StopCollect();
  outbox.Shutdown();
  for (auto& action : onStop) action();
  mainDestination.Stop();
  grayDestination.Stop();
  agent::discovery::StopNameService();
  agent::policy::StopPolicyPull();
  agent::collection::StopHistory();
  sched.Stop();
  tasks.StopAll();
  agent::plugins::SetSampleSink({});
  agent::http::SetDestinations(nullptr, nullptr);
  agent::discovery::zk::CloseAll();
  STDERR_LOG("[main] stopping agent ok");
  logging::Stop();
  return 0;
}
