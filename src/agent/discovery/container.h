// Short names of platform services and the instances currently known for each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "namesrv.pb.h"

namespace agent::discovery {

using NameNodeContent = kaltro::namesrv::NameNodeContent;

class NameContainer {
 public:
  void SetName(const std::string& shortName, const std::string& fullName, const NameNodeContent& record);
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodeContent>& records);
  void ClearNameValues(const std::string& shortName);
  // One instance of the short name, picked at random.
  common::Status GetName(const std::string& shortName, std::string& ip, int& port) const;
  // Copies of every instance record of the short name, in list order.
  common::Status GetNameBatch(const std::string& shortName, std::vector<NameNodeContent>& out) const;
  // The current full names of a short name (for tests and diagnostics).
  std::vector<std::string> FullNames(const std::string& shortName) const;
  // The contents for debug lines: both maps, keys in order.
  std::string String() const;

  // Calls `fn` with the short name whenever a change of the container alters the addresses
  // (ip:port, in order) of that short name, after the change and outside the container's lock:
  // what holds connections to an instance can let go of it as soon as it leaves. The call lasts
  // as long as the returned handle; destroying it waits for a call in progress.
  using ChangeFn = std::function<void(const std::string& shortName)>;
  std::shared_ptr<void> OnChange(ChangeFn fn);

 private:
  struct Listener {
    std::mutex callMu;  // held through a call; the handle's end takes it to wait one out
    bool live = true;
    ChangeFn fn;
  };
  std::vector<std::string> addressesLocked(const std::string& shortName) const;
  void notify(const std::string& shortName);

  std::mutex listenMu_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t nextListener_ = 1;

  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

// The process-wide container.
NameContainer& nameContainer();

// ip and port of one instance of the short name; nullopt (and an error line) when none is known.
std::optional<std::pair<std::string, int>> GetInstance(const std::string& shortName);
// Every instance record of the short name.
common::Status GetAllInstance(const std::string& shortName, std::vector<NameNodeContent>& out);

}  // namespace agent::discovery
