// Completing a parsed configuration: the defaults that stand in for keys whose absence would leave
// the agent delivering nothing, and the refusal of a file that cannot work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"

namespace agent::config {

// Defaults for the keys whose absence (or a value below 1) would leave the agent delivering
// nothing or losing its logs; the file as shipped (etc/cfg.json) holds the same values.
inline constexpr int64_t kDefaultCallTimeout = 5;         // transfer.timeout, heartbeat.timeout (s)
inline constexpr int64_t kDefaultQueuelen = 10000;
inline constexpr int64_t kDefaultPackageSize = 500;
inline constexpr int64_t kDefaultPackageFrequency = 60;  // s, as the batch timer always had
inline constexpr int64_t kDefaultSplittime = 300;        // s
inline constexpr int64_t kDefaultRetentiontime = 86400;  // s
inline constexpr const char* kDefaultDatadir = "data/spool";
inline constexpr const char* kDefaultDatadirgray = "data/spoolgray";
inline constexpr const char* kDefaultLogdir = "log";
inline constexpr const char* kDefaultLogprefix = "brenfold_";
inline constexpr int64_t kDefaultLogtotalsize = 500;  // MiB

// Completes a parsed record as every load does: applies the defaults above, adding one WARN line
// per key to `warnings`, or returns why the file cannot work ("<key> is not set: set ..."), empty
// when it can.
std::string CompleteConfig(GlobalConfig& c, std::vector<std::string>& warnings);

// CheckConfig that also hands back the WARN lines of the defaults the load would apply.
std::string CheckConfig(const std::string& cfg, std::vector<std::string>* warnings);

// The WARN lines of the last successful load, as standard error shows them.
std::vector<std::string> LoadWarnings();
// Writes them to the agent's log (main does once the log exists; a reload does at once).
void LogLoadWarnings();

}  // namespace agent::config
