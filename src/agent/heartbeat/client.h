// The agent's calls to the heartbeat service, made through the heartbeat pool, which picks the
// server by the agent's own address.
#pragma once

#include <cstdint>
#include <string>

#include "agent/rpc/jsonlog.h"
#include "common/status.h"
#include "telvar3.pb.h"

namespace agent::heartbeat {

using rpc::JSON;

inline constexpr const char* kAgentVersion = "2.3.5";

// Each call fills `out` and returns no error, or returns the error and leaves `out` untouched.
common::Status MineHeartbeatAlive(int64_t count, const std::string& ip, telvar3::HeartbeatAliveResponse& out);
common::Status MinePlugins(const std::string& ip, telvar3::AgentPluginsResponse& out);
common::Status MineKernelLogKeywords(const std::string& ip, telvar3::KernelLogConfResponse& out);

// Log records of the answers.
JSON formatAgentAliveResponse(const telvar3::HeartbeatAliveResponse& r);
JSON formatAgentPluginsResponse(const telvar3::AgentPluginsResponse& r);
JSON formatKlogResponse(const telvar3::KernelLogConfResponse& r);

}  // namespace agent::heartbeat
