/*
 * Registers the configured service names and keeps a background thread that hands them to the name
 * service again at a fixed interval.
 */
#include "agent/ns/ns.h"

#include <mutex>
#include <thread>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/thread_name.h"
#include "utils/nameservice/nameservice.h"

namespace agent::ns {

namespace {
std::mutex gMu;
std::map<std::string, std::string> gNames;
std::jthread gRefresh;

void refreshLoop(std::stop_token st, std::map<std::string, std::string> names) {
  common::SetThreadName("ns.refresh");
  // Waits first, because InitNameService has just registered the names. The configuration is read
  // anew each round; the names stay those of the start.
  while (common::SleepSeconds(kRefreshSeconds, st)) {
    nameservice::InitListNameService(config::Config()->Zk, names);
  }
}
}  // namespace

void InitNameService() {
  auto cfg = config::Config();
  std::map<std::string, std::string> names{
      {"heartbeatns", cfg->Heartbeat.Ns},
      {"transferns", cfg->Transfer.Ns},
  };
  if (!cfg->Transfer.Gray.empty()) names["transfergray"] = cfg->Transfer.Gray;

  nameservice::InitNameService(cfg->Zk, names);

  std::jthread old;
  {
    std::lock_guard lk(gMu);
    gNames = names;
    // Moved out so that the old thread is stopped and joined by its destructor after the lock is
    // released.
    old = std::move(gRefresh);
    gRefresh = std::jthread(refreshLoop, names);
  }
}

void StopNameService() {
  std::jthread old;
  {
    std::lock_guard lk(gMu);
    old = std::move(gRefresh);
  }
  if (old.joinable()) {
    old.request_stop();
    // Joined before StopWatchers, so no refresh can run after it.
    old.join();
  }
  nameservice::StopWatchers();
}

std::map<std::string, std::string> RegisteredNames() {
  std::lock_guard lk(gMu);
  return gNames;
}

}  // namespace agent::ns
