#pragma once

#include <nlohmann/json.hpp>

#include "agent/config/config.h"

namespace agent::http {
// The configuration as shown by /api/config (never carries the transfer token).
nlohmann::ordered_json ConfigJSON(const agent::config::GlobalConfig& c);
}  // namespace agent::http
