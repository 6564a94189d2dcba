// Policy from the platform: the agent pulls its plugins, watched processes and ports and kernel-log
// rules from the heartbeat service, applies them, and keeps the last applied policy in a file so
// that a restart while the service is unreachable runs the same policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/plugins/plugin.h"
#include "common/scheduler.h"
#include "common/status.h"
#include "telvar3.pb.h"

namespace agent::policy {

// The two answers that make a policy, kept without their session ids.
struct Policy {
  telvar3::AgentPluginsResponse plugins;
  telvar3::KernelLogConfResponse klog;
};

// ---- the saved policy

// The file in the plugin directory (`plugin.dir`, "." when empty).
inline constexpr const char* kPolicyFileName = "agent_policy.json";
std::string PolicyFilePath(const std::string& pluginDir);
// Writes the policy as JSON to a temporary file beside `path` and renames it over `path`, so a
// reader (or a crash) never sees half a file.
common::Status SavePolicyFile(const std::string& path, const Policy& p);
// The saved policy; nullopt with an empty `err` when there is no file, nullopt with the reason when
// it cannot be read or decoded.
std::optional<Policy> LoadPolicyFile(const std::string& path, std::string& err);

// ---- bounds
//
// A policy comes from outside (the heartbeat service, or the saved file) and each of its entries
// costs the agent something: a thread per plugin, a compiled pattern per rule, a `ps` match per
// process name. Before it is applied it is brought within these bounds.

inline constexpr int kMaxPlugins = 256;
inline constexpr int kMaxKlogRules = 256;
// Periods and time limits above this are cut to it.
inline constexpr int64_t kMaxPolicySeconds = 24 * 3600;

// What bounding left out or cut, by kind.
struct BoundsReport {
  int pluginsWithoutPeriod = 0;  // Frequency below 1: nothing to tick on
  int pluginsWithoutDigest = 0;  // a script without a 32-hex-digit digest: its code cannot be checked
  int repeatedIds = 0;           // an Id given before: the first item is used
  int pluginsOverCap = 0;        // valid items beyond the first kMaxPlugins
  int periodsCut = 0;
  int timeoutsCut = 0;
  int blankProcesses = 0;  // a blank name would match every process
  int portsOutOfRange = 0;
  int rulesOverCap = 0;
  // One line per kind that occurred (e.g. "1744 plugins over the cap of 256 left out"); empty when
  // the policy was within bounds.
  std::vector<std::string> Lines() const;
};

// Plugin items of the applied policy left out for want of a valid digest (shown by /api/stats).
extern std::atomic<int64_t> PluginsWithoutDigest;

// The answer within bounds: items without a period, without a valid digest per script, or with a
// repeated Id left out, then the first
// kMaxPlugins items in answer order kept; Frequency and a positive ScriptTimeout cut to
// kMaxPolicySeconds (a ScriptTimeout of 0 or below keeps its meaning, 30 s); blank process names
// and ports outside 1..65535 left out. The session id is kept.
telvar3::AgentPluginsResponse BoundPlugins(const telvar3::AgentPluginsResponse& answer, BoundsReport& report);
// The first kMaxKlogRules rules in answer order.
telvar3::KernelLogConfResponse BoundKlog(const telvar3::KernelLogConfResponse& answer, BoundsReport& report);

// ---- applying

// Brings the scheduler registry (`PluginsWithScheduler`) in line with the answer, keyed by
// Id: gone or changed items have their scheduler stopped (a run in progress ends normally or at its
// time limit, waited for here); new and changed items get a new scheduler running `run`; unchanged
// items keep theirs. Items with a Frequency below 1 and repeated Ids are skipped with a warning.
struct ReconcileResult {
  int added = 0;
  int replaced = 0;
  int removed = 0;
  int kept = 0;
  int skipped = 0;
  // Of the added and replaced items, those whose thread the system refused: left out of the
  // registries, so that the next apply starts them again.
  int refused = 0;
};
ReconcileResult ReconcilePlugins(const telvar3::AgentPluginsResponse& answer,
                                 const agent::plugins::PluginScheduler::RunFn& run);
// Stops every scheduler (waiting for runs in progress) and empties the registries.
void StopAllPlugins();

// One plugin run followed by the plugin gauges of its script.
void RunAndPublish(const agent::plugins::PluginItem& plugin);

// Apply one part of a policy, brought within bounds first (what was left out or cut is logged, one
// line per kind); `source` is "heartbeat" or "file". Each returns true when the applied policy
// changed (an answer equal to the applied one changes nothing).
bool ApplyPlugins(const telvar3::AgentPluginsResponse& answer, const std::string& source);
bool ApplyKlog(const telvar3::KernelLogConfResponse& answer, const std::string& source);

// ---- the pull

struct PullOptions {
  // Wait before the first pull.
  std::chrono::milliseconds firstDelay = std::chrono::seconds(3);
  // The two calls; empty: MinePlugins and MineKernelLogKeywords of the heartbeat client.
  std::function<common::Status(const std::string& ip, telvar3::AgentPluginsResponse&)> minePlugins;
  std::function<common::Status(const std::string& ip, telvar3::KernelLogConfResponse&)> mineKlog;
};

// One pull: both calls with the agent's own ip, each successful answer applied, the policy saved
// when it changed. A failed call changes nothing; one error line per pull with a failure.
void PullOnce(const PullOptions& opts = {});

// Adds the pull job when heartbeat.enabled is on: it applies the saved policy at once, pulls after
// `firstDelay` plus a random phase (0 to one interval, drawn once) and then every heartbeat.interval
// seconds (below 1: 60) on the monotonic clock, whatever a pull takes.
void StartPolicyPull(common::Scheduler& sched, const PullOptions& opts = {});
// Ends the pull job (waiting for a pull in progress) and stops the plugins.
void StopPolicyPull();

// ---- seeing it

// What GET /api/policy answers: the applied plugins, processes, ports, the number of kernel-log
// rules, where the policy came from ("heartbeat", "file" or "none") and the last pull.
nlohmann::json PolicyJSON();

// Forgets the applied policy and stops the plugins (tests).
void ResetForTest();

}  // namespace agent::policy
