// Installs a changed copy of the current configuration for one test and puts the previous record
// back when the scope ends, also when an assertion ends the test early.
#pragma once

#include <functional>
#include <memory>

#include "agent/config/config.h"

namespace testsupport {

class ConfigScope {
 public:
  explicit ConfigScope(const std::function<void(agent::config::GlobalConfig&)>& change)
      : saved_(agent::config::Config()) {
    auto cfg = std::make_shared<agent::config::GlobalConfig>(*saved_);
    change(*cfg);
    agent::config::SetConfig(cfg);
  }
  ~ConfigScope() { agent::config::SetConfig(saved_); }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

 private:
  std::shared_ptr<const agent::config::GlobalConfig> saved_;
};

}  // namespace testsupport
