/*
 * Builds a complete new rule list from a response, compiling each pattern, and swaps it into the
 * cache in one step. Readers copy the list of shared pointers, so rules they hold stay valid after
 * a replacement or Clear.
 */
#include "agent/klog/rules.h"

#include <mutex>

#include "log/logger.h"

namespace agent::klog {

std::atomic<bool> KlogConfInited{false};

KlogConfCache& KlogConfPointer() {
  static KlogConfCache cache;
  return cache;
}

int64_t KlogConfCache::UpdateKlogConfCache(const telvar3::KernelLogConfResponse& resp) {
  if (resp.klogconfs_size() == 0) {
    logging::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
                    resp.sessionid());
    return 0;
  }
  KlogConfList items;
  items.reserve(resp.klogconfs_size());
  for (const auto& k : resp.klogconfs()) {
    auto c = std::make_shared<KlogConf>();
    c->Id = k.id();
    c->Name = k.name();
    c->Content = k.content();
    c->ShortName = k.shortname();
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    // Compiling happens before the lock is taken, so readers do not wait for it. A rule with a bad
    // pattern is still added, with a null `pattern`.
    auto re = std::make_shared<re2::RE2>(c->Name, opts);
    if (re->ok()) {
      c->pattern = std::move(re);
    } else {
      logging::WARNF("[config][UpdateKlogConfCache] skip rule %s, bad pattern: %s", c->Name, re->error());
    }
    items.push_back(std::move(c));
  }
  // Counted before the move empties `items`.
  auto n = static_cast<int64_t>(items.size());
  std::unique_lock lk(mu_);
  items_ = std::move(items);
  return n;
}

void KlogConfCache::Clear() {
  std::unique_lock lk(mu_);
  items_.clear();
}

KlogConfList KlogConfCache::GetItems() const {
  std::shared_lock lk(mu_);
  return items_;
}

}  // namespace agent::klog
