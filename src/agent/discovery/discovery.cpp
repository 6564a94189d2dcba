#include "agent/discovery/discovery.h"

#include <mutex>
#include <utility>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/scheduler.h"
#include "agent/discovery/nameservice.h"

namespace agent::discovery {

namespace {
std::mutex gMu;
std::map<std::string, std::string> gNames;
struct Refresh {
  common::Scheduler* sched = nullptr;
  common::Scheduler::JobId id = 0;
  void Cancel() {
    if (sched) sched->Cancel(id);
  }
};
Refresh gRefresh;
}  // namespace

void InitNameService(common::Scheduler& sched) {
  auto cfg = config::Config();
  std::map<std::string, std::string> names{
      {"heartbeatns", cfg->Heartbeat.Ns},
      {"transferns", cfg->Transfer.Ns},
  };
  if (!cfg->Transfer.Gray.empty()) names["transfergray"] = cfg->Transfer.Gray;

  InitNameService(cfg->Zk, names);

  Refresh fresh{&sched};
  fresh.id = sched.Add("ns.refresh", kRefreshSeconds * 1000, [names](std::stop_token) -> int64_t {
    InitListNameService(config::Config()->Zk, names);
    return kRefreshSeconds * 1000;
  });
  Refresh old;
  {
    std::lock_guard lk(gMu);
    gNames = names;
    old = std::exchange(gRefresh, fresh);
  }
  old.Cancel();
}

void StopNameService() {
  Refresh old;
  {
    std::lock_guard lk(gMu);
    old = std::exchange(gRefresh, Refresh{});
  }
  old.Cancel();
  StopWatchers();
}

std::map<std::string, std::string> RegisteredNames() {
  std::lock_guard lk(gMu);
  return gNames;
}

}  // namespace agent::discovery
