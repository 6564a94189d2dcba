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
common::Job gRefresh;
}  // namespace

void InitNameService(common::Scheduler& sched) {
  auto cfg = config::Config();
  std::map<std::string, std::string> names{
      {"heartbeatns", cfg->Heartbeat.Ns},
      {"transferns", cfg->Transfer.Ns},
  };
  if (!cfg->Transfer.Gray.empty()) names["transfergray"] = cfg->Transfer.Gray;

  InitNameService(cfg->Zk, names);

  auto fresh = sched.Add("ns.refresh", std::chrono::seconds(kRefreshSeconds), [names](std::stop_token) {
    InitListNameService(config::Config()->Zk, names);
    return common::Scheduler::Delay(std::chrono::seconds(kRefreshSeconds));
  });
  common::Job old;
  {
    std::lock_guard lk(gMu);
    gNames = names;
    old = std::exchange(gRefresh, std::move(fresh));
  }
  old.Cancel();
}

void StopNameService() {
  common::Job old;
  {
    std::lock_guard lk(gMu);
    old = std::exchange(gRefresh, common::Job());
  }
  old.Cancel();
  StopWatchers();
}

std::map<std::string, std::string> RegisteredNames() {
  std::lock_guard lk(gMu);
  return gNames;
}

}  // namespace agent::discovery
