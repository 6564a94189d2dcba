#include "agent/policy/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "agent/klog/rules.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/process.h"
#include "common/file.h"
#include "support/config_scope.h"
#include "support/scratch_dir.h"
#include "support/eventually.h"
#include "support/fixed_random.h"
#include "support/stepping_clock.h"
#include "common/scheduler.h"
#include "support/script_server.h"

namespace fs = std::filesystem;
using agent::plugins::PluginItem;
using agent::plugins::PluginsWithScheduler;
using namespace std::chrono_literals;
using testsupport::Eventually;
namespace policy = agent::policy;

namespace {

// The default period of 1 s lets a test see several runs within a few seconds; tests that only
// look at the applied state pass a longer one.
PluginItem item(int64_t id, const std::string& script, int64_t freq = 1, const std::string& md5 = "d41d8cd98f00b204e9800998ecf8427e") {
  PluginItem p;
  p.set_id(id);
  p.set_frequency(freq);
  p.set_scriptname(script);
  p.set_scriptmd5(md5);
  p.set_metricname("app." + script);
  p.set_scripttimeout(5);
  return p;
}

telvar3::AgentPluginsResponse answer(std::initializer_list<PluginItem> items) {
  telvar3::AgentPluginsResponse r;
  for (const auto& i : items) *r.add_items() = i;
  return r;
}

// Runs of the fake runner, by plugin Id.
struct Runs {
  // Guards count, which the plugin threads write while the test thread reads.
  std::mutex mu;
  std::map<int64_t, int> count;
  // Looking up an Id that never ran inserts it with 0, so this writes to the map and needs the
  // lock as much as the runner does.
  int of(int64_t id) {
    std::lock_guard lk(mu);
    return count[id];
  }
  // The returned function keeps a bare pointer to this object, so the object has to outlive every
  // scheduler that was given it.
  agent::plugins::PluginScheduler::RunFn fn() {
    return [this](const PluginItem& p) {
      std::lock_guard lk(mu);
      ++count[p.id()];
    };
  }
};

class Policy : public ::testing::Test {
 protected:
  void SetUp() override { policy::ResetForTest(); }
  void TearDown() override { policy::ResetForTest(); }
  // The fake runner's counts outlive the test body: the plugin threads that count into them run
  // until TearDown stops them.
  Runs runs;
};

}  // namespace

TEST_F(Policy, ReconcileKeepsUnchangedReplacesChangedStopsRemovedStartsNew) {
  auto r = policy::ReconcilePlugins(answer({item(1, "a"), item(2, "b"), item(3, "c")}), runs.fn());
  EXPECT_EQ(r.added, 3);
  ASSERT_EQ(PluginsWithScheduler.size(), 3u);
  // Kept only to compare addresses later: the same address means the scheduler was left alone
  // rather than stopped and started again.
  auto* keptBefore = PluginsWithScheduler[1].get();
  auto* changedBefore = PluginsWithScheduler[2].get();
  // Plugin 3 must have run before it is removed; otherwise the later check that its count stands
  // still would also pass for a plugin that never started.
  ASSERT_TRUE(Eventually([&] { return runs.of(1) > 0 && runs.of(3) > 0; }));

  auto changed = item(2, "b", 1, "0123abcd0123abcd0123abcd0123abcd");  // a new digest is a change
  // Against the running 1, 2 and 3: Id 1 is equal and kept, 2 has a new digest and is replaced, 3
  // is absent and removed, 4 is new. Id 5 and the second 4 are skipped, which gives the counts
  // below.
  auto r2 = policy::ReconcilePlugins(
      answer({item(1, "a"), changed, item(4, "d"), item(5, "zero", 0), item(4, "d-again")}), runs.fn());
  EXPECT_EQ(r2.kept, 1);
  EXPECT_EQ(r2.replaced, 1);
  EXPECT_EQ(r2.removed, 1);
  EXPECT_EQ(r2.added, 1);
  EXPECT_EQ(r2.skipped, 2);  // frequency below 1, and the repeated Id

  ASSERT_EQ(PluginsWithScheduler.size(), 3u);
  EXPECT_EQ(PluginsWithScheduler[1].get(), keptBefore) << "an unchanged plugin keeps its scheduler";
  EXPECT_NE(PluginsWithScheduler[2].get(), changedBefore);
  EXPECT_EQ(PluginsWithScheduler[2]->Plugin.scriptmd5(), "0123abcd0123abcd0123abcd0123abcd");
  EXPECT_EQ(PluginsWithScheduler.count(3), 0u);
  // Of two items with the same Id the first one wins, so "d-again" never gets a scheduler.
  EXPECT_EQ(PluginsWithScheduler[4]->Plugin.scriptname(), "d");

  // The removed plugin runs no more; the others go on.
  int removedRuns = runs.of(3);
  // Taken after the reconcile has returned, so it is the baseline for runs under the new policy.
  int keptRuns = runs.of(1);
  // Waiting for at least two more runs of plugin 1 lets time pass at a period of 1 s, in which a
  // runner of plugin 3 that was still alive would have counted again.
  ASSERT_TRUE(Eventually([&] { return runs.of(1) > keptRuns + 1 && runs.of(4) > 0; }));
  EXPECT_EQ(runs.of(3), removedRuns);
}

// A plugin removed while its script runs: the stop waits for the run, which ends at its time limit
// with its whole process group killed, so nothing of it is left behind.
TEST_F(Policy, RemovedPluginLeavesNoProcessBehind) {
  testsupport::ScratchDir dir;
  const std::string pidFile = dir.sub("pid");
  // The script starts a child, writes the child's process Id and then waits for it. It cannot end
  // by itself within the time limit, and killing only the shell would leave the sleep behind.
  const std::string body = "#!/bin/sh\nsleep 60 &\necho $! > " + pidFile + "\nwait\n";
  {
    std::ofstream(dir.sub("hang.sh")) << body;
  }
  ::chmod(dir.sub("hang.sh").c_str(), 0755);
  // Computed from the same text that was written to the file, so the digest sent with the plugin
  // matches the script on disk.
  const std::string md5 = testsupport::Md5Hex(body);
  testsupport::ConfigScope cfg([&](agent::config::GlobalConfig& c) {
    c.Plugin.Dir = dir.path() + "/";
    c.Ip = "127.0.0.2";
  });

  auto p = item(7, "hang.sh", 1, md5);
  // Far below the 60 s of the sleep, so the time limit is what ends the run, and short enough for
  // the stop to wait for it.
  p.set_scripttimeout(2);
  p.set_reporttype(2);
  policy::ReconcilePlugins(answer({p}), policy::RunAndPublish);
  // The shell creates the file before echo writes to it, so an empty file means that the Id is not
  // there yet.
  ASSERT_TRUE(Eventually([&] { return !common::ReadFile(pidFile).value_or("").empty(); }));
  // If the file cannot be read, the path becomes /proc/0, which does not exist, and the assertion
  // below fails instead of checking some other process.
  const std::string child = "/proc/" + common::ToTrimString(pidFile).value_or("0");
  ASSERT_TRUE(fs::exists(child));

  // An empty answer removes every plugin, and the call returns only after the running script has
  // ended.
  policy::ReconcilePlugins(answer({}), policy::RunAndPublish);
  EXPECT_TRUE(PluginsWithScheduler.empty());
  // SIGKILL went to the group before the stop returned; the child is gone once its parent (init)
  // has reaped it.
  EXPECT_TRUE(Eventually([&] {
    // The state letter follows the command name in parentheses, so ") Z" marks a zombie: killed
    // already, but not yet reaped. A missing file means that it is gone altogether.
    auto stat = common::ReadFile(child + "/stat");
    return !stat || stat->find(") Z") != std::string::npos;
  }, 5s));
}

// The system refuses a plugin its thread: the agent goes on without it, and the next pull starts it
// even though the answer is the same.
TEST_F(Policy, PluginRefusedItsThreadIsStartedAtTheNextApply) {
  std::atomic<bool> refuse{true};
  // Throws the error std::thread itself raises when the system has no thread to give, so the
  // failure takes the path a real refusal would.
  agent::plugins::SetSpawn([&](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  const auto a = answer({item(1, "a", 3600)});
  // The answer counts as a change although its only plugin could not start.
  EXPECT_TRUE(policy::ApplyPlugins(a, "heartbeat"));
  EXPECT_TRUE(PluginsWithScheduler.empty());
  EXPECT_EQ(policy::PolicyJSON()["plugins"].size(), 0u);
  refuse = false;
  // Comparing with the last answer alone would report no change here and leave the plugin stopped
  // for good; what is actually running has to count as well.
  EXPECT_TRUE(policy::ApplyPlugins(a, "heartbeat"));
  ASSERT_EQ(PluginsWithScheduler.count(1), 1u);
  EXPECT_EQ(policy::PolicyJSON()["plugins"].size(), 1u);
  EXPECT_FALSE(policy::ApplyPlugins(a, "heartbeat")) << "all running: the same answer is no change";
  // The lambda refers to the local variable refuse, so it is taken out before that goes out of
  // scope.
  agent::plugins::SetSpawn(nullptr);
}

TEST_F(Policy, ApplyFillsWatchesAndRulesAndTheRoute) {
  // The item with period 0 is left out, which is why the route lists one plugin and not two.
  auto a = answer({item(1, "a", 30), item(2, "bad", 0)});
  a.add_processes("nginx");
  a.add_ports(8080);
  a.set_sessionid("s-1");
  EXPECT_TRUE(policy::ApplyPlugins(a, "heartbeat"));
  EXPECT_EQ(agent::collectors::ProcessTask(), std::vector<std::string>{"nginx"});
  EXPECT_EQ(agent::collectors::Ports(), std::vector<uint32_t>{8080});
  a.set_sessionid("s-2");  // a new session id alone is no change
  EXPECT_FALSE(policy::ApplyPlugins(a, "heartbeat"));

  telvar3::KernelLogConfResponse k;
  auto* rule = k.add_klogconfs();
  rule->set_name("EXT4-fs error");
  rule->set_shortname("ext4");
  // Not a valid regular expression because its parenthesis stays open. It must not make the whole
  // answer fail, and it still counts as one of the two rules.
  k.add_klogconfs()->set_name("(unclosed");
  // Starts out false and turns true with the first applied answer, which tells "no rules received
  // yet" apart from "received, but empty".
  EXPECT_FALSE(agent::klog::KlogConfInited.load());
  EXPECT_TRUE(policy::ApplyKlog(k, "heartbeat"));
  EXPECT_TRUE(agent::klog::KlogConfInited.load());
  EXPECT_EQ(agent::klog::KlogConfPointer().GetItems().size(), 2u);

  auto j = policy::PolicyJSON();
  EXPECT_EQ(j["source"], "heartbeat");
  ASSERT_EQ(j["plugins"].size(), 1u) << j.dump();
  EXPECT_EQ(j["plugins"][0]["script"], "a");
  EXPECT_EQ(j["plugins"][0]["frequency"], 30);
  EXPECT_EQ(j["plugins"][0]["timeout"], 5);
  EXPECT_EQ(j["plugins"][0]["metric"], "app.a");
  EXPECT_EQ(j["processes"], nlohmann::json::array({"nginx"}));
  EXPECT_EQ(j["ports"], nlohmann::json::array({8080}));
  EXPECT_EQ(j["klogRules"], 2);

  // An answer without rules means no rule.
  EXPECT_TRUE(policy::ApplyKlog(telvar3::KernelLogConfResponse{}, "heartbeat"));
  EXPECT_TRUE(agent::klog::KlogConfPointer().GetItems().empty());
  EXPECT_EQ(policy::PolicyJSON()["klogRules"], 0);
}

TEST_F(Policy, PullAppliesAndSavesOnChangeAndAFailedPullKeepsEverything) {
  testsupport::ScratchDir dir;
  testsupport::ConfigScope cfg([&](agent::config::GlobalConfig& c) {
    c.Plugin.Dir = dir.sub("plugins/");
    c.Ip = "127.0.0.2";
  });
  auto served = answer({item(1, "a", 30)});
  served.add_ports(22);
  telvar3::KernelLogConfResponse rules;
  rules.add_klogconfs()->set_name("oom");
  // Switches both fakes from answering to failing between the two pulls; they hold it by
  // reference.
  bool fail = false;
  // Filled before the failure check, so it records the address of failed requests too.
  std::set<std::string> asked;
  policy::PullOptions opts;
  opts.minePlugins = [&](const std::string& ip, telvar3::AgentPluginsResponse& out) {
    asked.insert(ip);
    if (fail) return common::Status::Error("connection refused");
    out = served;
    return common::Status();
  };
  opts.mineKlog = [&](const std::string& ip, telvar3::KernelLogConfResponse& out) {
    if (fail) return common::Status::Error("deadline exceeded");
    out = rules;
    return common::Status();
  };

  policy::PullOnce(opts);
  EXPECT_EQ(asked, std::set<std::string>{"127.0.0.2"});
  const std::string file = policy::PolicyFilePath(dir.sub("plugins/"));
  std::string err;
  // Loading the file back shows that the pull saved both halves of the policy, plugins and rules.
  auto saved = policy::LoadPolicyFile(file, err);
  ASSERT_TRUE(saved) << err;
  EXPECT_EQ(saved->plugins.items(0).scriptname(), "a");
  EXPECT_EQ(saved->klog.klogconfs(0).name(), "oom");
  auto j = policy::PolicyJSON();
  EXPECT_EQ(j["lastPullResult"], "ok");
  EXPECT_GT(j["lastPullTime"].get<int64_t>(), 0);

  fail = true;
  // Both requests fail now. The plugin, the rule and port 22 from the first pull must all still be
  // there, and only the pull result changes.
  policy::PullOnce(opts);
  j = policy::PolicyJSON();
  EXPECT_EQ(j["plugins"].size(), 1u);
  EXPECT_EQ(j["klogRules"], 1);
  EXPECT_EQ(agent::collectors::Ports(), std::vector<uint32_t>{22});
  EXPECT_NE(j["lastPullResult"].get<std::string>().find("connection refused"), std::string::npos);
  EXPECT_EQ(PluginsWithScheduler.size(), 1u);
}

// The pulls keep a phase of their own within the interval, drawn once, on a grid that a slow pull
// does not push back: agents started together do not all ask in the same second.
TEST_F(Policy, PullsKeepARandomPhaseOnAFixedGrid) {
  testsupport::ScratchDir dir;
  testsupport::ConfigScope cfg([&](agent::config::GlobalConfig& c) {
    c.Plugin.Dir = dir.sub("plugins/");
    c.Heartbeat.Enabled = true;
    c.Heartbeat.Interval = 10;
  });
  testsupport::FixedRandom random([](int64_t n) { return n * 3 / 10; });  // 3 s of 10
  testsupport::SteppingClock clock(1700000000, testsupport::SteppingClock::Manual);
  common::Scheduler sched({.clock = &clock});
  const int64_t start = clock.MonoMillis();
  std::mutex mu;
  std::vector<int64_t> at;  // ms after the start of each pull
  auto pulls = [&] {
    std::lock_guard lk(mu);
    return at.size();
  };
  policy::PullOptions opts;
  opts.firstDelay = 3s;
  opts.minePlugins = [&](const std::string&, telvar3::AgentPluginsResponse&) {
    size_t n;
    {
      std::lock_guard lk(mu);
      at.push_back(clock.MonoMillis() - start);
      n = at.size();
    }
    if (n == 1) clock.SleepUntilMono(start + 10000);  // a slow answer, four seconds long
    return common::Status::Error("deadline exceeded");
  };
  opts.mineKlog = [](const std::string&, telvar3::KernelLogConfResponse&) { return common::Status::Error("down"); };
  policy::StartPolicyPull(sched, opts);
  EXPECT_EQ(random.Ranges(), std::vector<int64_t>{10000}) << "the phase is drawn in ms of one interval";
  clock.Advance(5999ms);
  ASSERT_TRUE(clock.Settle(sched));
  EXPECT_EQ(pulls(), 0u) << "not before the first delay and the phase";
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return pulls() == 1; }));
  clock.Advance(4s);  // the first answer comes
  for (int64_t due : {16000, 26000}) {
    clock.Advance(std::chrono::milliseconds(due - 1 - (clock.MonoMillis() - start)));
    ASSERT_TRUE(clock.Settle(sched));
    const size_t before = pulls();
    clock.Advance(1ms);
    ASSERT_TRUE(clock.Settle(sched));
    ASSERT_EQ(pulls(), before + 1) << "due at " << due;
  }
  policy::StopPolicyPull();
  std::lock_guard lk(mu);
  EXPECT_EQ(at, (std::vector<int64_t>{6000, 16000, 26000}));
}

TEST(PolicyFile, RoundTripDropsSessionIdsAndLeavesNoTempFile) {
  testsupport::ScratchDir dir;
  // The digests "aa,bb" would not pass the bounds, yet they must come back as written: saving and
  // loading do not filter.
  policy::Policy p;
  *p.plugins.add_items() = item(9, "x.sh,y.sh", 60, "aa,bb");
  p.plugins.mutable_items(0)->set_modifytime(1700000000);
  p.plugins.add_processes("nginx");
  p.plugins.add_ports(443);
  p.plugins.set_sessionid("s-9");
  auto* rule = p.klog.add_klogconfs();
  rule->set_id(3);
  // The backslash, the angle brackets and the ampersand must survive being written as JSON and
  // read back.
  rule->set_name(R"(I/O error, dev \w+ <&>)");
  rule->set_shortname("io");
  const std::string path = policy::PolicyFilePath(dir.path());
  ASSERT_TRUE(policy::SavePolicyFile(path, p).ok());
  // Saving again replaces the file.
  ASSERT_TRUE(policy::SavePolicyFile(path, p).ok());
  // Lists everything in the directory, so a temporary file left by either save would show up as a
  // second name.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{policy::kPolicyFileName});

  std::string err;
  auto got = policy::LoadPolicyFile(path, err);
  ASSERT_TRUE(got) << err;
  // The session id is not saved, so it is cleared here before the two sides can be equal.
  p.plugins.clear_sessionid();
  EXPECT_EQ(got->plugins.DebugString(), p.plugins.DebugString());
  EXPECT_EQ(got->klog.DebugString(), p.klog.DebugString());
}

TEST(PolicyFile, MissingIsQuietCorruptIsReported) {
  testsupport::ScratchDir dir;
  const std::string path = dir.sub("agent_policy.json");
  // Filled beforehand to prove that the call empties it. No result with an empty text means there
  // is no file; no result with a text means the file is unusable.
  std::string err = "stale";
  EXPECT_FALSE(policy::LoadPolicyFile(path, err));
  EXPECT_EQ(err, "");

  // From the top: no text at all, JSON cut short, a top level that is not an object, no plugins
  // member, and then members or fields of the wrong type.
  const char* corrupt[] = {
      "",
      "{\"plugins\": {\"Items\": [{\"Id\": 1}]}, \"klog\": {",  // cut short
      "[]",
      "{\"klog\": {}}",
      "{\"plugins\": 5, \"klog\": {}}",
      "{\"plugins\": {\"Items\": \"none\"}, \"klog\": {}}",
      "{\"plugins\": {}, \"klog\": {\"KlogConfs\": [{\"Id\": \"x\"}]}}",
  };
  for (const char* text : corrupt) {
    { std::ofstream(path, std::ios::trunc) << text; }
    // Cleared so that the text checked below comes from this input and not from the one before.
    err.clear();
    EXPECT_FALSE(policy::LoadPolicyFile(path, err)) << text;
    EXPECT_NE(err, "") << text;
  }
  fs::remove(path);
  fs::create_directory(path);  // unreadable as a file
  EXPECT_FALSE(policy::LoadPolicyFile(path, err));
  EXPECT_NE(err, "");
}
