// Bringing a policy from outside within what the agent can carry.
#include <algorithm>
#include <cctype>
#include <set>

#include "agent/policy/policy.h"

namespace agent::policy {

namespace {

// An empty name counts as blank too, because std::all_of is true for an empty range. The unsigned
// char parameter matters: std::isspace is undefined for the negative values that bytes above 127
// give where char is signed.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// Walks a fixed table of counters and texts, so the lines keep the table's order and a counter of
// 0 gives no line. With periodsCut at 2 the line reads "2 plugin periods above 1 day cut to 1
// day".
std::vector<std::string> BoundsReport::Lines() const {
  const std::string cap = std::to_string(kMaxPlugins);
  const std::string ruleCap = std::to_string(kMaxKlogRules);
  const std::pair<int, std::string> kinds[] = {
      {pluginsWithoutPeriod, "plugins with a period below 1 s left out"},
      {pluginsWithoutDigest, "plugins without a valid MD5 digest for each script left out"},
      {repeatedIds, "plugins with an Id given before left out"},
      {pluginsOverCap, "plugins over the cap of " + cap + " left out"},
      {periodsCut, "plugin periods above 1 day cut to 1 day"},
      {timeoutsCut, "plugin time limits above 1 day cut to 1 day"},
      {blankProcesses, "blank process names left out"},
      {portsOutOfRange, "ports outside 1..65535 left out"},
      {rulesOverCap, "kernel-log rules over the cap of " + ruleCap + " left out"},
  };
  std::vector<std::string> out;
  for (const auto& [n, what] : kinds)
    if (n > 0) out.push_back(std::to_string(n) + " " + what);
  return out;
}

// Adds to the counters in `report` without resetting them, so a caller that wants the figures of
// one answer passes a fresh report.
telvar3::AgentPluginsResponse BoundPlugins(const telvar3::AgentPluginsResponse& answer, BoundsReport& report) {
  telvar3::AgentPluginsResponse out;
  out.set_sessionid(answer.sessionid());
  std::set<int64_t> ids;
  for (const auto& item : answer.items()) {
    if (item.frequency() < 1) {
      ++report.pluginsWithoutPeriod;
      continue;
    }
    if (!agent::plugins::ItemDigestsValid(item)) {
      ++report.pluginsWithoutDigest;
      continue;
    }
    // The Id is claimed only after the period and digest checks, so an item left out by those does
    // not block a later valid item with the same Id.
    if (!ids.insert(item.id()).second) {
      ++report.repeatedIds;
      continue;
    }
    // Checked last, so only items that passed the other checks use up places.
    if (out.items_size() >= kMaxPlugins) {
      ++report.pluginsOverCap;
      continue;
    }
    auto* kept = out.add_items();
    *kept = item;
    if (kept->frequency() > kMaxPolicySeconds) {
      kept->set_frequency(kMaxPolicySeconds);
      ++report.periodsCut;
    }
    if (kept->scripttimeout() > kMaxPolicySeconds) {
      kept->set_scripttimeout(kMaxPolicySeconds);
      ++report.timeoutsCut;
    }
  }
  for (const auto& name : answer.processes()) {
    if (blank(name)) {
      ++report.blankProcesses;
      continue;
    }
    out.add_processes(name);
  }
  for (auto port : answer.ports()) {
    if (port < 1 || port > 65535) {
      ++report.portsOutOfRange;
      continue;
    }
    out.add_ports(port);
  }
  return out;
}

// An answer within the cap is returned whole. With 300 rules the first 256 are copied and
// rulesOverCap grows by 44.
telvar3::KernelLogConfResponse BoundKlog(const telvar3::KernelLogConfResponse& answer, BoundsReport& report) {
  if (answer.klogconfs_size() <= kMaxKlogRules) return answer;
  telvar3::KernelLogConfResponse out;
  out.set_sessionid(answer.sessionid());
  for (int i = 0; i < kMaxKlogRules; ++i) *out.add_klogconfs() = answer.klogconfs(i);
  report.rulesOverCap += answer.klogconfs_size() - kMaxKlogRules;
  return out;
}

}  // namespace agent::policy
