// A policy from outside brought within bounds: what is left out, what is cut, and that the
// applied policy (runners, watches, rules, the route, the saved file) is the bounded one.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/collectors/process.h"
#include "agent/klog/rules.h"
#include "agent/policy/policy.h"

using agent::plugins::PluginItem;
namespace policy = agent::policy;

namespace {

// 86400 s, the upper bound these tests expect for both a period and a time limit: 86401 comes back
// as 86400.
constexpr int64_t kDay = 24 * 3600;

// Builds an item that meets every bound by default, so a test breaks one property and knows the
// cause. item(1, 0), for example, is left out for its period alone.
PluginItem item(int64_t id, int64_t freq = 60, int64_t timeout = 5) {
  PluginItem p;
  p.set_id(id);
  p.set_frequency(freq);
  p.set_scripttimeout(timeout);
  p.set_scriptname("s" + std::to_string(id) + ".sh");
  // One script name goes with one digest of 32 hex digits; with any other shape the item would be
  // left out before the bound under test could show.
  p.set_scriptmd5("d41d8cd98f00b204e9800998ecf8427e");
  p.set_metricname("app.s" + std::to_string(id));
  return p;
}

// Keeps the order of the answer, so a check of the front and back also checks which items survived
// the cap.
std::vector<int64_t> ids(const telvar3::AgentPluginsResponse& a) {
  std::vector<int64_t> out;
  for (const auto& i : a.items()) out.push_back(i.id());
  return out;
}

}  // namespace

// One item at a time: its period and time limit, and whether it is kept.
TEST(PolicyBounds, PeriodsAndTimeLimits) {
  // wantFreq and wantTimeout are read only for kept items; the rows that are left out carry zeros
  // there.
  struct Case {
    const char* name;
    int64_t freq, timeout;
    bool kept;
    int64_t wantFreq, wantTimeout;
    int periodsCut, timeoutsCut, withoutPeriod;
  };
  // 1e10 s is 1e19 ns, while a signed 64-bit count ends near 9.22e18.
  const int64_t big = 10'000'000'000;  // 1e10 s: as nanoseconds past the range of a steady clock
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  // Zero is treated differently in the two fields: a period of 0 drops the item, a time limit of 0
  // passes through as it is. In the last row the period drops the item first, so its oversized
  // time limit is not counted as cut.
  const Case cases[] = {
      {"ordinary", 60, 5, true, 60, 5, 0, 0, 0},
      {"one second", 1, 1, true, 1, 1, 0, 0, 0},
      {"one day", kDay, kDay, true, kDay, kDay, 0, 0, 0},
      {"a day and a second", kDay + 1, kDay + 1, true, kDay, kDay, 1, 1, 0},
      {"1e10", big, big, true, kDay, kDay, 1, 1, 0},
      {"largest", max, max, true, kDay, kDay, 1, 1, 0},
      {"time limit 0 means 30 s and stays", 60, 0, true, 60, 0, 0, 0, 0},
      {"negative time limit means 30 s and stays", 60, -7, true, 60, -7, 0, 0, 0},
      {"smallest time limit", 60, min, true, 60, min, 0, 0, 0},
      {"period 0", 0, 5, false, 0, 0, 0, 0, 1},
      {"negative period", -60, 5, false, 0, 0, 0, 0, 1},
      {"smallest period", min, big, false, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telvar3::AgentPluginsResponse a;
    *a.add_items() = item(1, c.freq, c.timeout);
    // A fresh report for each row keeps the counts to this one item.
    policy::BoundsReport r;
    auto b = policy::BoundPlugins(a, r);
    // Has to stop the test on a mismatch, because items(0) below needs an element to exist.
    ASSERT_EQ(b.items_size(), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(b.items(0).frequency(), c.wantFreq);
      EXPECT_EQ(b.items(0).scripttimeout(), c.wantTimeout);
      EXPECT_EQ(b.items(0).scriptname(), "s1.sh") << "the other fields travel unchanged";
    }
    EXPECT_EQ(r.periodsCut, c.periodsCut);
    EXPECT_EQ(r.timeoutsCut, c.timeoutsCut);
    EXPECT_EQ(r.pluginsWithoutPeriod, c.withoutPeriod);
  }
}

TEST(PolicyBounds, ProcessNamesAndPorts) {
  struct Case {
    const char* name;
    std::vector<std::string> processes;
    std::vector<uint32_t> ports;
    std::vector<std::string> wantProcesses;
    std::vector<uint32_t> wantPorts;
    int blank, outOfRange;
  };
  // Ports are 32-bit in the message, so 65536 and above can arrive and must be filtered by value.
  // In the fourth row four of the five ports fall outside 1 to 65535 and only 8080 stays.
  const Case cases[] = {
      {"within bounds", {"nginx", "sshd"}, {1, 22, 65535}, {"nginx", "sshd"}, {1, 22, 65535}, 0, 0},
      {"blank names", {"", " ", "\t \n", "nginx"}, {}, {"nginx"}, {}, 3, 0},
      {"a name with spaces around is not blank", {" java "}, {}, {" java "}, {}, 0, 0},
      {"ports 0, 65536, 70000 and the largest", {}, {0, 65536, 70000, 4294967295u, 8080}, {}, {8080}, 0, 4},
      {"nothing", {}, {}, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telvar3::AgentPluginsResponse a;
    for (const auto& p : c.processes) a.add_processes(p);
    for (auto p : c.ports) a.add_ports(p);
    policy::BoundsReport r;
    auto b = policy::BoundPlugins(a, r);
    // Comparing whole vectors checks the order as well as the content of what is kept.
    EXPECT_EQ(std::vector<std::string>(b.processes().begin(), b.processes().end()), c.wantProcesses);
    EXPECT_EQ(std::vector<uint32_t>(b.ports().begin(), b.ports().end()), c.wantPorts);
    EXPECT_EQ(r.blankProcesses, c.blank);
    EXPECT_EQ(r.portsOutOfRange, c.outOfRange);
  }
}

// The cap counts the items that would run: invalid ones ahead of it do not use up places.
TEST(PolicyBounds, PluginCapKeepsTheFirstValidItemsInAnswerOrder) {
  telvar3::AgentPluginsResponse a;
  a.set_sessionid("s-9");
  *a.add_items() = item(1, 0);   // no period
  *a.add_items() = item(2);
  *a.add_items() = item(2);      // repeated Id
  // Ids 3 to 2002 add 2000 items. With the first item of Id 2 that makes 2001 valid ones, of which
  // 256 are kept and 1745 are over the cap.
  for (int64_t id = 3; id < 2003; ++id) *a.add_items() = item(id);
  policy::BoundsReport r;
  auto b = policy::BoundPlugins(a, r);
  ASSERT_EQ(b.items_size(), policy::kMaxPlugins);
  auto got = ids(b);
  EXPECT_EQ(got.front(), 2);
  // The kept Ids run from 2 to 257 without a gap, since neither the item without a period nor the
  // repeated one took a place.
  EXPECT_EQ(got.back(), 2 + policy::kMaxPlugins - 1);
  EXPECT_EQ(r.pluginsWithoutPeriod, 1);
  EXPECT_EQ(r.repeatedIds, 1);
  EXPECT_EQ(r.pluginsOverCap, 2001 - policy::kMaxPlugins);
  EXPECT_EQ(b.sessionid(), "s-9");

  // The lines come in a fixed order and hold the numbers as text, so a new value of kMaxPlugins
  // also means new literals here.
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"1 plugins with a period below 1 s left out",
                                                 "1 plugins with an Id given before left out",
                                                 "1745 plugins over the cap of 256 left out"}));

  // Exactly as many items as the cap allows: the last one must still be kept and nothing counted.
  telvar3::AgentPluginsResponse exact;
  for (int64_t id = 1; id <= policy::kMaxPlugins; ++id) *exact.add_items() = item(id);
  policy::BoundsReport none;
  EXPECT_EQ(policy::BoundPlugins(exact, none).items_size(), policy::kMaxPlugins);
  EXPECT_TRUE(none.Lines().empty()) << "a policy within bounds logs nothing";
}

TEST(PolicyBounds, ItemsWithoutAValidDigestPerScriptAreLeftOut) {
  const std::string d = "d41d8cd98f00b204e9800998ecf8427e";
  // Names and digests are comma-separated lists that must have the same length, and each digest
  // must be 32 hex digits in either case. A trailing comma adds an empty digest, which does not
  // count as one for b.sh.
  struct Case {
    std::string names, digests;
    bool kept;
  } cases[] = {
      {"a.sh", d, true},
      {"a.sh", "D41D8CD98F00B204E9800998ECF8427E", true},
      {"a.sh,b.sh", d + "," + d, true},
      {"a.sh", "", false},
      {"a.sh", d.substr(1), false},
      {"a.sh", d + "0", false},
      {"a.sh", "g" + d.substr(1), false},
      {"a.sh,b.sh", d, false},
      {"a.sh,b.sh", d + ",", false},
      {"a.sh", d + "," + d, false},
  };
  for (const auto& c : cases) {
    telvar3::AgentPluginsResponse a;
    auto p = item(1);
    p.set_scriptname(c.names);
    p.set_scriptmd5(c.digests);
    *a.add_items() = p;
    policy::BoundsReport r;
    EXPECT_EQ(policy::BoundPlugins(a, r).items_size(), c.kept ? 1 : 0) << c.names << " " << c.digests;
    EXPECT_EQ(r.pluginsWithoutDigest, c.kept ? 0 : 1) << c.names << " " << c.digests;
  }
  // A report filled by hand checks the wording without going through BoundPlugins; the counters
  // left at zero give no line.
  policy::BoundsReport r;
  r.pluginsWithoutDigest = 2;
  EXPECT_EQ(r.Lines(), std::vector<std::string>{"2 plugins without a valid MD5 digest for each script left out"});
}

TEST(PolicyBounds, RuleCap) {
  // Covers an empty list, both sides of the cap and a count far past it.
  for (int n : {0, 1, policy::kMaxKlogRules, policy::kMaxKlogRules + 1, 5000}) {
    SCOPED_TRACE(n);
    telvar3::KernelLogConfResponse k;
    for (int i = 0; i < n; ++i) {
      auto* rule = k.add_klogconfs();
      rule->set_id(i);
      rule->set_name("rule " + std::to_string(i));
    }
    policy::BoundsReport r;
    auto b = policy::BoundKlog(k, r);
    const int kept = std::min(n, policy::kMaxKlogRules);
    ASSERT_EQ(b.klogconfs_size(), kept);
    // The guard keeps the index from becoming -1 when there are no rules. Ids equal positions
    // here, so the last kept Id shows that the cut was made at the end.
    if (kept > 0) EXPECT_EQ(b.klogconfs(kept - 1).id(), kept - 1) << "the first rules are kept";
    EXPECT_EQ(r.rulesOverCap, n - kept);
  }
}

// The applied policy lives in process-wide state such as PluginsWithScheduler, so it is reset on
// both sides of a test: before, against leftovers, and after, to stop the runners this test
// started.
class PolicyBoundsApplied : public ::testing::Test {
 protected:
  void SetUp() override { policy::ResetForTest(); }
  void TearDown() override { policy::ResetForTest(); }
};

// Thousands of plugins and rules in one answer: 256 runners and 256 rules, the route shows the
// bounded policy, and the same answer again is no change.
TEST_F(PolicyBoundsApplied, AnOversizedAnswerRunsWithinBounds) {
  telvar3::AgentPluginsResponse a;
  // The time limit of 1e10 s is over the bound too, so the route can show whether the cut value or
  // the received one was applied.
  for (int64_t id = 1; id <= 3000; ++id) *a.add_items() = item(id, 3600, 10'000'000'000);
  a.add_processes("");
  a.add_processes("nginx");
  a.add_ports(70000);
  a.add_ports(443);
  ASSERT_TRUE(policy::ApplyPlugins(a, "heartbeat"));
  EXPECT_EQ(agent::plugins::PluginsWithScheduler.size(), size_t(policy::kMaxPlugins));
  EXPECT_EQ(agent::collectors::ProcessTask(), std::vector<std::string>{"nginx"});
  EXPECT_EQ(agent::collectors::Ports(), std::vector<uint32_t>{443});
  auto j = policy::PolicyJSON();
  ASSERT_EQ(j["plugins"].size(), size_t(policy::kMaxPlugins));
  // The route reports 86400, the limit the runner really has, not the one that was sent.
  EXPECT_EQ(j["plugins"][0]["timeout"], kDay);
  EXPECT_EQ(j["processes"], nlohmann::json::array({"nginx"}));
  EXPECT_EQ(j["ports"], nlohmann::json::array({443}));
  // The comparison must not take the 2744 plugins without a runner for new ones, or each heartbeat
  // would count as a change.
  EXPECT_FALSE(policy::ApplyPlugins(a, "heartbeat")) << "the same oversized answer again changes nothing";

  telvar3::KernelLogConfResponse k;
  for (int i = 0; i < 4000; ++i) k.add_klogconfs()->set_name("rule" + std::to_string(i) + "[0-9]+");
  ASSERT_TRUE(policy::ApplyKlog(k, "file"));
  EXPECT_EQ(agent::klog::KlogConfPointer().GetItems().size(), size_t(policy::kMaxKlogRules));
  EXPECT_EQ(policy::PolicyJSON()["klogRules"], policy::kMaxKlogRules);
  // The source differs from the first call, "file" then "heartbeat", and that alone is no change
  // either.
  EXPECT_FALSE(policy::ApplyKlog(k, "heartbeat"));
}
