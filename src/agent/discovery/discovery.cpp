/*
 * Keeps the process-wide container filled for the agent's short names and lets another ensemble or
 * transfer node take over at run time. InitNameService fetches each name once, then installs a
 * refresh job in place of the earlier one. Repoint checks its arguments, updates the configuration
 * and runs InitNameService again on the scheduler remembered from the last start. The mutex gMu
 * guards the names, the job and that scheduler, and is released before a job is cancelled.
 */
#include "agent/discovery/discovery.h"

#include <mutex>
#include <utility>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/scheduler.h"
#include "agent/discovery/nameservice.h"
#include "agent/discovery/zk/zk.h"

namespace agent::discovery {

namespace {
std::mutex gMu;
std::map<std::string, std::string> gNames;
common::Job gRefresh;
common::Scheduler* gSched = nullptr;  // where the refresh runs; a repoint starts it there again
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
    // The connect string is read from the configuration on each run, while the node paths are the
    // copy captured here and change only with a new InitNameService.
    InitListNameService(config::Config()->Zk, names);
    return common::Scheduler::Delay(std::chrono::seconds(kRefreshSeconds));
  });
  common::Job old;
  {
    std::lock_guard lk(gMu);
    gNames = names;
    gSched = &sched;
    old = std::exchange(gRefresh, std::move(fresh));
  }
  old.Cancel();
}

common::Status Repoint(const std::string& zkConnect, const std::string& transferNs) {
  // One change at a time: each one checks against the record it then changes.
  static std::mutex mu;
  std::lock_guard lk(mu);
  common::Scheduler* sched = nullptr;
  {
    std::lock_guard g(gMu);
    sched = gSched;
  }
  if (!sched) return common::Status::Error("the name service is not running; nothing changed");
  zk::ZkConnPtr conn;
  if (auto s = zk::GetZkInstance(zkConnect, conn); !s.ok()) {
    return common::Status::Error("zk \"" + zkConnect + "\": " + s.message() + "; nothing changed");
  }
  // With a fixed transfer address the node is not needed to find the service, so its existence is
  // not checked.
  if (config::Config()->Transfer.Addr.empty()) {
    bool exists = false;
    zk::Stat stat;
    if (auto s = conn->NodeExists(transferNs, exists, stat); !s.ok()) {
      return common::Status::Error("transfer.ns \"" + transferNs + "\": " + s.message() + "; nothing changed");
    }
    if (!exists) {
      return common::Status::Error("transfer.ns \"" + transferNs + "\": no such node in zk " + zkConnect +
                                   "; nothing changed");
    }
  }
  config::UpdateConfig([&](config::GlobalConfig& c) {
    c.Zk = zkConnect;
    c.Transfer.Ns = transferNs;
  });
  InitNameService(*sched);
  return {};
}

void StopNameService() {
  common::Job old;
  {
    std::lock_guard lk(gMu);
    // An empty job and a null scheduler go in together, so a second call cancels nothing and a
    // later Repoint is refused.
    old = std::exchange(gRefresh, common::Job());
    gSched = nullptr;
  }
  old.Cancel();
  StopWatchers();
}

std::map<std::string, std::string> RegisteredNames() {
  std::lock_guard lk(gMu);
  return gNames;
}

}  // namespace agent::discovery
