// Kernel-log keyword rules as handed out by the heartbeat service, and the flag that lets the
// kernel-log watcher start.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "telvar3.pb.h"

namespace agent::klog {

struct KlogConf {
  int64_t Id = 0;
  std::string Name;  // the pattern matched against kernel messages; also the rule's identity
  std::string Content;
  std::string ShortName;  // the rule's label in tags
  // Name compiled once when the rules are loaded; null when it does not compile (the rule then
  // never matches but still reports its series).
  std::shared_ptr<const re2::RE2> pattern;
};

using KlogConfList = std::vector<std::shared_ptr<const KlogConf>>;

class KlogConfCache {
 public:
  // Replaces the rules with those of the response and returns their number; a response without
  // rules leaves the cache unchanged and returns 0.
  int64_t UpdateKlogConfCache(const telvar3::KernelLogConfResponse& resp);
  // The current rules in response order (a snapshot; the list is replaced as a whole).
  KlogConfList GetItems() const;
  // Drops every rule (a response without rules cannot do that).
  void Clear();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }

 private:
  mutable std::shared_mutex mu_;
  KlogConfList items_;
};

// The one rule cache of the process, created empty.
KlogConfCache& KlogConfPointer();

// True once a first rule response has been loaded; the watcher waits for it.
extern std::atomic<bool> KlogConfInited;

}  // namespace agent::klog
