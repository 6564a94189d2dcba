#include "agent/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/cgroup/cgroup.h"
#include "agent/collection/collection.h"
#include "agent/collectors/gauges.h"
#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/discovery/discovery.h"
#include "agent/discovery/zk/zk.h"
#include "agent/heartbeat/alive.h"
#include "agent/host/orphans.h"
#include "agent/http/server.h"
#include "agent/plugins/plugin.h"
#include "agent/policy/policy.h"
#include "agent/rpc/pool.h"
#include "agent/rpc/transfer.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/heap.h"
#include "common/numbers.h"
#include "common/random.h"
#include "common/resident.h"
#include "common/thread_name.h"
#include "common/timetext.h"
#include "log/cleaner.h"
#include "log/logger.h"

namespace agent {

namespace {

using namespace std::chrono_literals;

// Marks the start in log.logdir/fatal.log, where a crash report of the process would follow it.
void catchFatalInfo() {
  auto cfg = config::Config();
  std::string path = (std::filesystem::path(cfg->Log.Logdir) / "fatal.log").lexically_normal().string();
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    std::string err = "open " + path + ": " + common::ErrnoTextLower(errno);
    logging::INFOF("[main] open fatal path err: %s \n", err);
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + common::NowGoTimeText() + "\n";
  if (int e = common::WriteAll(fd, line)) {
    logging::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n", "write " + path + ": " + common::ErrnoTextLower(e));
  }
  ::close(fd);
}

// From the start to the re-resolution of the local address: ten minutes. The fault tests shorten
// it with AGENT_TEST_RERESOLVE_MS, so that a ZooKeeper outage across it fits in a test run; nothing
// sets it in production (the unit does not, and it is not an option).
common::Scheduler::Delay reresolveDelay() {
  constexpr common::Scheduler::Delay kTenMinutes = std::chrono::minutes(10);
  const char* v = std::getenv("AGENT_TEST_RERESOLVE_MS");
  int64_t ms = 0;
  if (v == nullptr || common::ParseInt64(v, ms) != common::NumErr::None || ms <= 0) return kTenMinutes;
  return common::Scheduler::Delay(ms);
}

logging::CleanPolicy logCleanPolicy() {
  const auto& l = config::Config()->Log;
  return logging::CleanPolicy{l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Logtotalsize, l.Logretention};
}

}  // namespace

Agent::Agent(common::Scheduler& sched)
    : sched_(sched),
      main_(delivery::MainTransfer()),
      gray_(delivery::GrayTransfer()),
      outbox_(config::Config()->Package.Queuelen, {&main_, &gray_},
              {nullptr, [] { return config::Config()->Package.Size; }}) {}

Agent::~Agent() { Stop(); }

void Agent::Start() {
  started_ = true;
  // What a command or plugin leaves running comes to the agent, which ends it (host/orphans.h).
  host::BecomeSubreaper();
  auto cfg = config::Config();
  // Name service: registers heartbeatns, transferns and, when configured, transfergray, and starts
  // watching them. An unreachable ZooKeeper delays this by a few seconds at most.
  discovery::InitNameService(sched_);

  // Local address: a configured dotted quad stays; otherwise it is resolved now and once more ten
  // minutes later. Only the start ends the process when no address is found; the later run keeps
  // the address in use (ZooKeeper may just be down for a while). Blocking: the resolution may wait
  // a minute per server, off the pool that collection needs, and a stop ends its waits.
  if (!config::HasDottedQuad(cfg->Ip)) {
    STDERR_LOG("[INFO][main][main] ip is not configured,resolve it");
    config::InitLocalIp(true);
    reresolve_ = sched_.Add("reresolve", reresolveDelay(), [](std::stop_token st) {
      config::ReresolveLocalIp({}, st);
      return common::Scheduler::kEnd;
    }, common::Scheduler::Run::Blocking);
  }

  // Connection pools and their sweepers (and the gauge set, which reads their counters).
  collectors::RegisterGauges();
  rpc::GGrpcCache().SetMaxAge(config::ConnMaxAgeSeconds(*cfg));
  sweepTransfer_ = rpc::GGrpcCache().ClearExpireConns("transferns", sched_);
  sweepHeartbeat_ = rpc::HbsGrpcCache().ClearExpireConns("heartbeatns", sched_);

  // The delivery path: the routes and the plugins hand samples to the same outbox and destinations
  // as collection; the outbox's consumer and batch timer start.
  http::SetDestinations(&main_, &gray_);
  plugins::SetSampleSink([this](sample::MetricList v) { outbox_.Submit(std::move(v)); });
  outbox_.Start(cfg->Package.Frequency, sched_);

  // The status route and page, and the page's history: a point every 10 s.
  statusSources_ = status::Sources{&main_, &gray_, &outbox_, &history_};
  http::SetStatusSources(&statusSources_);
  auto sampler = std::make_shared<status::HistorySampler>(
      history_, status::HistorySampler::Sources{[] { return rpc::TransferSuccessNum.load(); },
                                                [this] { return main_.FailuresSinceStart(); }});
  historyJob_ = sched_.Add("status.history", 0s, [sampler](std::stop_token) -> common::Scheduler::Delay {
    sampler->Sample(common::DefaultClock().Now());
    return std::chrono::seconds(status::History::kStepSeconds);
  });

  // Collector table and the history samplers (rolling readings the collectors compute rates from).
  collection::BuildMappers();
  collection::StartHistory(sched_);

  // Spool resenders: resend.datadir, and resend.datadirgray when transfer.gray is set.
  main_.StartResender(sched_);
  if (gray_.Configured()) gray_.StartResender(sched_);

  heartbeat_ = heartbeat::StartHeartbeatAlive(sched_);
  // Policy from the heartbeat service (plugins, watched processes and ports, kernel-log rules).
  policy::StartPolicyPull(sched_);
  cleaner_ = logging::StartCleanLog(sched_, logCleanPolicy);
  http_ = std::jthread([] {
    common::SetThreadName("http");
    http::StartHttp();
  });
  // CPU cgroup; the kernel release was recorded before the samplers started. limit.cpu and
  // limit.memory apply where the agent makes its own group (the unified hierarchy, no service).
  cgroup::StartCGroup({cfg->Limit.Cpu, cfg->Limit.Memory});

  // Tick log, first line at once.
  ticker_ = sched_.Add("ticker", 0s, [](std::stop_token) -> common::Scheduler::Delay {
    logging::INFOF("[main] ticker: %d\n", common::DefaultClock().Now());
    return 1s;
  }, common::Scheduler::Run::Inline);
  // After a burst (a push flood, a large resend) the pools hold one connection per concurrent call
  // and malloc keeps freed memory resident. Every 15 s, pooled connections idle for 20 s beyond two
  // per address are closed, and when more than 64 KiB lies free in the heap its free pages go back
  // to the system (idle, a minute's collection and sends leave several hundred KiB free).
  trim_ = sched_.Add("trim", 15s, [](std::stop_token) -> common::Scheduler::Delay {
    rpc::GGrpcCache().ReleaseIdle(20, 2);
    rpc::HbsGrpcCache().ReleaseIdle(20, 2);
    common::TrimHeapAbove(64 << 10);
    return 15s;
  }, common::Scheduler::Run::Inline);
  // Code and read-only data run once (start-up, the first collection of every group, an outage's
  // spooling, a flood) stay mapped in the agent's page tables long after. 90 s after the start, once
  // every collector group has run, and every 10 minutes after, the clean pages of read-only file
  // mappings are given back: the page cache keeps them, and what the agent still runs comes back by
  // a minor fault, so what stays resident is the code the agent actually uses.
  resident_ = sched_.Add("resident", 90s, [](std::stop_token) -> common::Scheduler::Delay {
    size_t bytes = common::DropCleanFilePages();
    logging::DEBUGF("[main] gave back %d KiB of read-only file pages", bytes / 1024);
    return 10min;
  }, common::Scheduler::Run::Inline);

  // Collection: one job per collector group after a one-second delay, each group starting at a
  // random offset within its interval.
  collection::Collect(sched_, outbox_, common::RandInt);

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  logging::INFOF("[main] start agent success");
  catchFatalInfo();
}

void Agent::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  main_.RequestStop();
  gray_.RequestStop();

  collection::StopCollect();
  trim_.Cancel();
  resident_.Cancel();
  ticker_.Cancel();
  http::StopHttp();
  if (http_.joinable()) http_.join();
  http::SetStatusSources(nullptr);
  historyJob_.Cancel();
  cleaner_.Cancel();
  policy::StopPolicyPull();
  heartbeat_.Cancel();
  main_.Stop();
  gray_.Stop();
  collection::StopHistory();
  outbox_.Shutdown();
  plugins::SetSampleSink({});
  http::SetDestinations(nullptr, nullptr);
  sweepHeartbeat_.Cancel();
  sweepTransfer_.Cancel();
  reresolve_.Cancel();
  discovery::StopNameService();
  discovery::zk::CloseAll();
  // Nothing a command started outlives the agent.
  host::KillOrphans();
}

}  // namespace agent
