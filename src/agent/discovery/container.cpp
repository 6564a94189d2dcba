#include "agent/discovery/container.h"

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/random.h"
#include "log/logger.h"

namespace agent::discovery {

std::vector<std::string> NameContainer::addressesLocked(const std::string& shortName) const {
  std::vector<std::string> out;
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return out;
  for (const auto& full : it->second) {
    auto rec = MapNNC.find(full);
    out.push_back(rec == MapNNC.end() ? std::string() : rec->second.ip() + ":" + std::to_string(rec->second.port()));
  }
  return out;
}

void NameContainer::SetName(const std::string& shortName, const std::string& fullName,
                            const NameNodeContent& record) {
  {
    std::unique_lock lk(mu_);
    MapNNC[fullName] = record;
    MapNameValues[shortName].push_back(fullName);
  }
  notify(shortName);
}

void NameContainer::SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                                 const std::vector<NameNodeContent>& records) {
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    const auto before = addressesLocked(shortName);
    auto& list = MapNameValues[shortName];
    list.clear();
    if (!fullNames.empty() && !records.empty()) {
      for (size_t i = 0; i < fullNames.size() && i < records.size(); ++i) {
        MapNNC[fullNames[i]] = records[i];
        list.push_back(fullNames[i]);
      }
    }
    changed = addressesLocked(shortName) != before;
  }
  if (changed) notify(shortName);
}

void NameContainer::ClearNameValues(const std::string& shortName) {
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    auto& list = MapNameValues[shortName];
    changed = !list.empty();
    list.clear();
  }
  if (changed) notify(shortName);
}

std::shared_ptr<void> NameContainer::OnChange(ChangeFn fn) {
  auto l = std::make_shared<Listener>();
  l->fn = std::move(fn);
  uint64_t id;
  {
    std::lock_guard lk(listenMu_);
    id = nextListener_++;
    listeners_[id] = l;
  }
  // The handle: its end unregisters and waits for a call in progress. The container outlives
  // every handle (it is process-wide, or a test's own that ends after its users).
  struct Handle {
    Handle(NameContainer* c, uint64_t id, std::shared_ptr<Listener> l) : c(c), id(id), l(std::move(l)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    NameContainer* c;
    uint64_t id;
    std::shared_ptr<Listener> l;
    ~Handle() {
      {
        std::lock_guard lk(c->listenMu_);
        c->listeners_.erase(id);
      }
      std::lock_guard call(l->callMu);
      l->live = false;
    }
  };
  return std::make_shared<Handle>(this, id, std::move(l));
}

void NameContainer::notify(const std::string& shortName) {
  std::vector<std::shared_ptr<Listener>> now;
  {
    std::lock_guard lk(listenMu_);
    for (const auto& [id, l] : listeners_) now.push_back(l);
  }
  for (const auto& l : now) {
    std::lock_guard call(l->callMu);
    if (l->live) l->fn(shortName);
  }
}

common::Status NameContainer::GetName(const std::string& shortName, std::string& ip, int& port) const {
  std::shared_lock lk(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return common::Status::Error("shortname to zk node empty");
  if (it->second.empty()) return common::Status::Error("shortname length to zk node empty");
  auto idx = static_cast<size_t>(common::RandInt(static_cast<int64_t>(it->second.size())));
  const std::string& full = it->second[idx];
  if (full.empty()) {
    logging::ERRORF("[name_container]no full name for short name %s", shortName);
    return common::Status::Error("no full name");
  }
  auto rec = MapNNC.find(full);
  if (rec == MapNNC.end()) {
    logging::ERRORF("[name_container]no name node content for full name %s", full);
    return common::Status::Error("no name node");
  }
  // Written only on success; every error return above leaves the caller's values untouched.
  ip = rec->second.ip();
  port = static_cast<int>(rec->second.port());
  return {};
}

common::Status NameContainer::GetNameBatch(const std::string& shortName,
                                           std::vector<NameNodeContent>& out) const {
  std::shared_lock lk(mu_);
  out.clear();
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return common::Status::Error("shortname to zk node empty");
  if (it->second.empty()) return common::Status::Error("shortname length to zk node empty");
  for (const auto& full : it->second) {
    auto rec = MapNNC.find(full);
    // A name without a record yields a default one, so `out` matches the list in length and order.
    out.push_back(rec == MapNNC.end() ? NameNodeContent() : rec->second);
  }
  return {};
}

std::vector<std::string> NameContainer::FullNames(const std::string& shortName) const {
  std::shared_lock lk(mu_);
  auto it = MapNameValues.find(shortName);
  // Returns a copy, usable after the lock is released.
  return it == MapNameValues.end() ? std::vector<std::string>{} : it->second;
}

std::string NameContainer::String() const {
  std::shared_lock lk(mu_);
  std::string out = "MapNNC: map[";
  bool first = true;
  for (const auto& [full, rec] : MapNNC) {
    out += fmt::format("{}{}:{{ip:{} port:{}}}", first ? "" : " ", full, rec.ip(), rec.port());
    first = false;
  }
  out += "] MapNameValues: map[";
  first = true;
  for (const auto& [shortName, fulls] : MapNameValues) {
    out += fmt::format("{}{}:[{}]", first ? "" : " ", shortName, fmt::join(fulls, " "));
    first = false;
  }
  return out + "]";
}

NameContainer& nameContainer() {
  static NameContainer c;
  return c;
}

std::optional<std::pair<std::string, int>> GetInstance(const std::string& shortName) {
  std::string ip;
  int port = 0;
  auto st = nameContainer().GetName(shortName, ip, port);
  if (!st.ok()) {
    logging::ERROR(st.message());
    return std::nullopt;
  }
  return std::make_pair(ip, port);
}

common::Status GetAllInstance(const std::string& shortName, std::vector<NameNodeContent>& out) {
  return nameContainer().GetNameBatch(shortName, out);
}

}  // namespace agent::discovery
