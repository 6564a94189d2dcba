// GET /api/status: what an operator asks first, gathered from read-only snapshots of each part,
// with one overall state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/delivery/destination.h"
#include "agent/status/history.h"

namespace agent::delivery {
class Outbox;
}

namespace agent::status {

using Json = nlohmann::ordered_json;

// What the gathering reads besides the process-wide parts. Owned by the agent.
struct Sources {
  delivery::Destination* main = nullptr;
  delivery::Destination* gray = nullptr;
  const delivery::Outbox* outbox = nullptr;
  const History* history = nullptr;
};

enum class Level { Ok, Warning, Critical };
const char* LevelName(Level l);  // "ok", "warning", "critical"

// The facts the overall state is judged from.
struct Facts {
  delivery::Destination::State main = delivery::Destination::State::Ok;
  delivery::Destination::State gray = delivery::Destination::State::Off;
  std::string mainError{}, grayError{};
  int64_t spoolFiles = 0;  // both spools
  int64_t spoolBytes = 0;
  bool heartbeatFailing = false;
  std::string heartbeatError{};
  bool policyFailing = false;
  std::string policyResult{};
};
struct Verdict {
  Level level = Level::Ok;
  std::vector<std::string> problems;  // one short line each, most serious first
};
// Critical: the main delivery failing or in back-off. Warning: the gray delivery failing or in
// back-off, a spool that is not empty, the heartbeat or the policy pull failing.
Verdict Judge(const Facts& f);

// The whole status object at `now` (epoch seconds).
Json Gather(const Sources& src, int64_t now);

}  // namespace agent::status
