// The process-wide record and its swaps.
#include <atomic>
#include <mutex>

#include "agent/config/config.h"

namespace agent::config {

namespace {
// Starts as a default record, so Config() can be dereferenced before the first SetConfig.
// Published records are const: readers keep the one they loaded while a newer one is swapped in.
std::shared_ptr<const GlobalConfig> gConfig = std::make_shared<GlobalConfig>();
std::mutex gWriteMu;  // serialises writers; readers only load the reference
std::mutex gFileMu;
std::string gConfigFile;
}  // namespace

std::shared_ptr<const GlobalConfig> Config() { return std::atomic_load(&gConfig); }

void SetConfig(std::shared_ptr<const GlobalConfig> cfg) {
  std::lock_guard lk(gWriteMu);
  std::atomic_store(&gConfig, std::move(cfg));
}

// Copies, changes and publishes under one lock, so concurrent updates do not overwrite each other.
// The callback must not call SetConfig or UpdateConfig, since the mutex is not recursive.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lk(gWriteMu);
  auto copy = std::make_shared<GlobalConfig>(*std::atomic_load(&gConfig));
  change(*copy);
  std::atomic_store(&gConfig, std::shared_ptr<const GlobalConfig>(std::move(copy)));
}

std::string ConfigFile() {
  std::lock_guard lk(gFileMu);
  return gConfigFile;
}

void setConfigFile(const std::string& path) {
  std::lock_guard lk(gFileMu);
  gConfigFile = path;
}

namespace {

// Settings below 1 use the fallback, so 0 with fallback 8 gives 8388608 bytes. Values from 2^44 up
// would overflow the product and return UINT64_MAX.
uint64_t mebibytes(int64_t setting, uint64_t fallback) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (setting < 1) return fallback * kMiB;
  const auto mib = static_cast<uint64_t>(setting);
  return mib > UINT64_MAX / kMiB ? UINT64_MAX : mib * kMiB;
}

}  // namespace

uint64_t MaxBodyBytes(const GlobalConfig& c) { return mebibytes(c.Http.MaxBody, 8); }

uint64_t BodyBudgetBytes(const GlobalConfig& c) { return mebibytes(c.Http.BodyBudget, 32); }

int64_t ConnMaxAgeSeconds(const GlobalConfig& c) { return c.Transfer.ConnMaxAge < 1 ? 300 : c.Transfer.ConnMaxAge; }

std::string TransferToken() {
  auto cfg = Config();
  return cfg->Transfer.Token.empty() ? kDefaultTransferToken : cfg->Transfer.Token;
}

}  // namespace agent::config
