// A small key/value cache whose entries expire after a lifetime. Expired entries are invisible at
// once and are swept out on the first access after each sweep interval, so the cache needs no
// background thread; time comes from the clock given, or else the injectable process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace common {

template <class K, class V, class Hash = std::hash<K>>
class ExpiringCache {
 public:
  using Duration = std::chrono::milliseconds;
  // Lifetime used by Set when none is given; a lifetime <= 0 means the entry never expires.
  static constexpr Duration kDefaultExpiration{-1};
  static constexpr Duration kNoExpiration{0};

  ExpiringCache(Duration defaultLifetime, Duration sweepInterval, Clock* clock = nullptr)
      : defaultLifetime_(defaultLifetime), sweepInterval_(sweepInterval), clock_(clock) {
    nextSweep_ = nowMillis() + sweepInterval_.count();
  }

  // Stores the value; the entry's lifetime restarts. `lifetime` kDefaultExpiration: the cache's
  // default; kNoExpiration (or any other value <= 0): never expires.
  void Set(const K& key, V value, Duration lifetime = kDefaultExpiration) {
    if (lifetime == kDefaultExpiration) lifetime = defaultLifetime_;
    std::lock_guard lk(mu_);
    int64_t now = nowMillis();
    maybeSweep(now);
    int64_t expires = lifetime.count() > 0 ? now + lifetime.count() : 0;
    items_.insert_or_assign(key, Item{std::move(value), expires});
  }

  // The value when present and not expired.
  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    int64_t now = nowMillis();
    maybeSweep(now);
    auto it = items_.find(key);
    if (it == items_.end() || expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  bool Contains(const K& key) { return Get(key).has_value(); }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    items_.erase(key);
  }

  // Number of live (unexpired) entries.
  size_t Size() {
    std::lock_guard lk(mu_);
    int64_t now = nowMillis();
    size_t n = 0;
    for (auto& [k, item] : items_)
      if (!expired(item, now)) ++n;
    return n;
  }

  // Live entries, in no particular order.
  std::vector<std::pair<K, V>> Items() {
    std::lock_guard lk(mu_);
    int64_t now = nowMillis();
    std::vector<std::pair<K, V>> out;
    for (auto& [k, item] : items_)
      if (!expired(item, now)) out.emplace_back(k, item.value);
    return out;
  }

  // Removes every expired entry now.
  void DeleteExpired() {
    std::lock_guard lk(mu_);
    sweep(nowMillis());
  }

  void Flush() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

  // Entries held, expired ones not yet swept included (shows the sweeping at work).
  size_t StoredCount() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    int64_t expiresMillis;  // 0: never
  };

  int64_t nowMillis() const { return (clock_ ? *clock_ : DefaultClock()).NowMillis(); }
  static bool expired(const Item& item, int64_t now) {
    return item.expiresMillis > 0 && now >= item.expiresMillis;
  }
  void maybeSweep(int64_t now) {
    if (sweepInterval_.count() <= 0 || now < nextSweep_) return;
    sweep(now);
  }
  void sweep(int64_t now) {
    std::erase_if(items_, [now](const auto& kv) { return expired(kv.second, now); });
    if (sweepInterval_.count() > 0) nextSweep_ = now + sweepInterval_.count();
  }

  Duration defaultLifetime_;
  Duration sweepInterval_;
  Clock* clock_;
  std::mutex mu_;
  std::unordered_map<K, Item, Hash> items_;
  int64_t nextSweep_ = 0;
};

}  // namespace common
