// Policy from the heartbeat service with the built agent: a plugin served over HTTP is downloaded,
// checked and run and its samples reach the transfer service; a changed plugin is replaced and a
// removed one stops; a watched process and port produce samples; a kernel-log rule matches a line
// of the messages file; after a restart with the heartbeat service down the saved policy runs on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "server.h"
#include "support/processes.h"
#include "support/script_server.h"
#include "support/scratch_dir.h"
#include "support/zk_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;

namespace {


// A flat copy of one received metric value, so that the predicates below need not know the request
// messages. It has no timestamp, which is why the outage test reads the requests directly instead.
struct Sample {
  std::string metric, endpoint, tags;
  double value = 0;
};

// Each test gets a new fixture object, so it has its own directory, HTTP port and pair of sinks,
// one as transfer service and one as heartbeat service. A test first sets the heartbeat answers,
// then calls writeConfig and startAgent, and from there polls what the transfer sink received and
// what the agent's HTTP routes show.
class PolicyEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the ZooKeeper server is shared, so nodes of an earlier test are deleted
  // before new ones are put. The sinks start before that because they bind to port 0, and the real
  // port to register is known only afterwards.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(zk.Running());
    ASSERT_TRUE(transfer.Start("127.0.0.1:0"));
    ASSERT_TRUE(heartbeat.Start("127.0.0.1:0"));
    testsupport::DeleteTree(zk.ConnectString(), "/policy");
    ASSERT_TRUE(testsupport::PutServiceNode(zk.ConnectString(), "/policy/transfer",
                                            {{"t", "127.0.0.1", uint32_t(transfer.port())}})
                    .ok());
    ASSERT_TRUE(testsupport::PutServiceNode(zk.ConnectString(), "/policy/heartbeat",
                                            {{"h", "127.0.0.1", uint32_t(heartbeat.port())}})
                    .ok());
  }

  // A plugin item for a script served by the script server.
  telvar3::AgentPluginsResponse::Item plugin(int64_t id, const std::string& name, const std::string& metric,
                                             double value) {
    // std::to_string writes six decimals, so a value of 7 makes the script print [{"Value":
    // 7.000000, "Tags": "k=v"}], which the tests compare with 7 as a double.
    const std::string body = "#!/bin/sh\necho '[{\"Value\": " + std::to_string(value) + ", \"Tags\": \"k=v\"}]'\n";
    scripts.put(name, body);
    telvar3::AgentPluginsResponse::Item p;
    p.set_id(id);
    p.set_frequency(1);
    p.set_scriptname(name);
    // The sum is taken from the very body that is served. A call with the same id and name but
    // another value therefore yields another sum, which marks the plugin as changed.
    p.set_scriptmd5(testsupport::Md5Hex(body));
    p.set_metricname(metric);
    p.set_reporttype(0);
    p.set_scripttimeout(5);
    return p;
  }

  // The agent's configuration: the test one, with the policy pull on a one-second interval and the
  // kernel-log watch on a messages file of the test.
  void writeConfig() {
    // No ip is set here, so the sample endpoint comes from the defaults of AgentConfig; the first
    // test expects it to be 127.0.0.1.
    testsupport::AgentConfig c;
    c.zk = zk.ConnectString();
    c.ns = "/policy";
    c.logdir = dir.sub("log");
    c.spool = dir.sub("spool");
    c.spoolgray = dir.sub("spoolgray");
    c.httpPort = httpPort;
    Json j = Json::parse(testsupport::AgentConfigJson(c));
    j["heartbeat"]["enabled"] = true;
    j["heartbeat"]["interval"] = 1;
    j["plugin"] = {{"dir", dir.sub("plugins/")}, {"wget", scripts.base()}};
    // The tests create the messages file where they need it and leave no-kmsg absent, so lines of
    // the real machine's kernel cannot match a rule.
    j["klog"] = {{"messages", dir.sub("messages")}, {"kmsg", dir.sub("no-kmsg")}};
    fs::create_directories(c.logdir);
    std::ofstream(dir.sub("cfg.json")) << j.dump(2);
  }
  // The name picks the output files. A second run needs a name of its own, or a search for its
  // start message could find the one of the first run. The configuration, and with it the ports
  // and directories, is the same for each run.
  std::unique_ptr<Child> startAgent(const std::string& name) {
    return std::make_unique<Child>(std::vector<std::string>{AGENT_BINARY, "-c", dir.sub("cfg.json")},
                                   dir.sub(name + ".out"), dir.sub(name + ".err"));
  }

  // Samples the transfer service received, from request number `from` on.
  std::vector<Sample> samples(size_t from = 0) {
    // The sink's request list is read afresh at each call, and `from` is an index into it. A size
    // noted earlier thus separates old from new: with 40 requests noted, from = 40 starts at the
    // 41st. An index past the end gives an empty result.
    std::vector<Sample> out;
    auto reqs = transfer.Requests("/telvar3.Transfer/Update");
    for (size_t i = from; i < reqs.size(); ++i) {
      const auto& r = dynamic_cast<const telvar3::TransferRequest&>(*reqs[i].request);
      for (const auto& m : r.metricvalues()) out.push_back({m.metric(), m.endpoint(), m.tags(), m.value()});
    }
    return out;
  }
  // A single look without waiting. To wait for a sample, wrap it in Eventually; used alone with
  // EXPECT_FALSE it speaks only of what was received up to that moment.
  bool arrived(const std::function<bool(const Sample&)>& pred, size_t from = 0) {
    for (const auto& s : samples(from))
      if (pred(s)) return true;
    return false;
  }
  // No connection, a status other than 200 and a body that is not a JSON object all give an empty
  // object. Polling may therefore begin before the agent listens, but a caller should check for a
  // key before it relies on one.
  Json policyRoute() {
    httplib::Client c("127.0.0.1", httpPort);
    c.set_read_timeout(5, 0);
    auto r = c.Get("/api/policy");
    if (!r || r->status != 200) return Json::object();
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  // Empty while the route does not answer or has no result to show, so a caller can wait for the
  // first pull to be recorded.
  std::string lastPull() {
    Json p = policyRoute();
    return p.contains("lastPullResult") && p["lastPullResult"].is_string() ? p["lastPullResult"].get<std::string>() : "";
  }
  // Gives the body whatever the status is, and an empty string if there was no response.
  std::string get(const std::string& path) {
    httplib::Client c("127.0.0.1", httpPort);
    c.set_read_timeout(5, 0);
    auto r = c.Get(path.c_str());
    return r ? r->body : "";
  }
  std::string report(const std::string& name) {
    return "--- " + name + ".err\n" + testsupport::Tail(dir.sub(name + ".err"), 4000) +
           testsupport::LogTails(dir.sub("log"), 8000);
  }

  // Declared first and so destroyed last, after the servers below it. Agents are locals of the
  // test bodies and are gone before any of these members.
  testsupport::ScratchDir dir;
  testsupport::ZkServer& zk = testsupport::ZkServer::Shared();
  sink::SinkServer transfer;
  sink::SinkServer heartbeat;
  testsupport::ScriptServer scripts;
  int httpPort = testsupport::FreeLoopbackPort();
};

// The blocks build on one another with one agent: the changed answer is derived from the first
// one, and the restart expects the policy that the change left behind. They cannot be reordered or
// run singly.
TEST_F(PolicyEndToEnd, PluginsWatchesAndRulesFromTheHeartbeatServiceSurviveARestart) {
  // A process with a name of its own to watch.
  const std::string watched = "policy_watched_sleeper";
  // A copy of sleep under a unique name keeps other sleep processes on the machine from matching
  // the watch. Its 300 s are meant to outlast the waits of the test.
  fs::copy_file("/bin/sleep", dir.sub(watched));
  fs::permissions(dir.sub(watched), fs::perms::owner_all);
  Child sleeper({dir.sub(watched), "300"}, dir.sub("sleeper.out"), dir.sub("sleeper.err"));
  ASSERT_TRUE(sleeper.Started());

  telvar3::AgentPluginsResponse answer;
  *answer.add_items() = plugin(1, "one.sh", "app.policy.one", 7);
  *answer.add_items() = plugin(2, "two.sh", "app.policy.two", 2);
  answer.add_processes(watched);
  // The script server listens for the whole test, so its port serves as the live one to watch.
  answer.add_ports(uint32_t(scripts.port()));
  heartbeat.SetPluginsAnswer(answer);
  telvar3::KernelLogConfResponse rules;
  auto* rule = rules.add_klogconfs();
  rule->set_id(1);
  rule->set_name("EXT4-fs error");
  rule->set_shortname("ext4");
  heartbeat.SetKlogAnswer(rules);

  std::ofstream(dir.sub("messages")).flush();  // the file exists: it is followed, not the kernel's log
  writeConfig();
  auto agent = startAgent("agent");
  ASSERT_TRUE(agent->Started());

  {
    SCOPED_TRACE("plugins downloaded, checked, run, reported");
    ASSERT_TRUE(Eventually(
        [&] {
          return arrived([](const Sample& s) {
            return s.metric == "app.policy.one" && s.value == 7 && s.tags == "k=v" && s.endpoint == "127.0.0.1";
          }) && arrived([](const Sample& s) { return s.metric == "app.policy.two"; }) &&
                 arrived([](const Sample& s) {
                   // Despite the metric's name, 1 goes with a run that ended within its limit; the
                   // bounds test below looks for 0 as the sign of a killed run.
                   return s.metric == "sys.host.plugin.timeout" && s.tags == "plugin=app.policy.one" && s.value == 1;
                 });
        },
        60s))
        << report("agent");
    EXPECT_TRUE(fs::exists(dir.sub("plugins/one.sh")));
  }
  {
    SCOPED_TRACE("the watched process and port report");
    const std::string portTag = "port=" + std::to_string(scripts.port());
    ASSERT_TRUE(Eventually(
        [&] {
          // The process tag is compared by its beginning, since more may follow the name, while
          // the port tag must match whole.
          return arrived([&](const Sample& s) {
            return s.metric == "sys.host.process.alive" && s.tags.starts_with("process=" + watched) && s.value == 1;
          }) && arrived([&](const Sample& s) { return s.metric == "sys.host.port.alive" && s.tags == portTag && s.value == 1; });
        },
        30s))
        << report("agent");
  }
  {
    SCOPED_TRACE("a kernel line matching the rule");
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The time stamp has the syslog form in local time. %e pads the day with a blank, as in "Mar
    // 5 14:07:09".
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    // Opened for appending, so the file the agent follows grows and is not cut.
    std::ofstream(dir.sub("messages"), std::ios::app)
        << stamp << " host kernel: [ 12.5] EXT4-fs error (device sda1): bad block\n";
    ASSERT_TRUE(Eventually(
        [&] {
          return arrived([](const Sample& s) {
            return s.metric == "sys.host.kernel.log" && s.tags == "type=ext4" && s.value == 1;
          });
        },
        30s))
        << report("agent");
  }
  {
    SCOPED_TRACE("what the agent shows");
    Json p = policyRoute();
    // A failed request gives an empty object, and indexing that would yield nulls and a row of
    // misleading failures, so the test ends here in that case.
    ASSERT_TRUE(p.contains("source")) << report("agent");
    EXPECT_EQ(p["source"], "heartbeat");
    EXPECT_EQ(p["plugins"].size(), 2u) << p.dump();
    EXPECT_EQ(p["processes"], Json::array({watched}));
    EXPECT_EQ(p["ports"], Json::array({scripts.port()}));
    EXPECT_EQ(p["klogRules"], 1);
    EXPECT_EQ(p["lastPullResult"], "ok");
    // These two pages label a plugin by its script name, whereas the timeout sample above is
    // tagged with the metric name.
    EXPECT_NE(get("/api/metrics").find("sys_host_plugin_current_latency{plugin=\"two.sh\"}"), std::string::npos);
    EXPECT_NE(get("/api/stats").find("\"two.sh\""), std::string::npos);
  }

  {
    SCOPED_TRACE("a changed plugin is replaced, a removed one stops");
    // Copying the first answer keeps the watched process and port; only the plugin items are
    // replaced. one.sh keeps its id and name but has a new body and sum, and two.sh is simply
    // absent.
    telvar3::AgentPluginsResponse next = answer;
    next.clear_items();
    *next.add_items() = plugin(1, "one.sh", "app.policy.one", 8);
    heartbeat.SetPluginsAnswer(next);
    // Index of the first request that carries the value 8, the boundary for the checks after the
    // wait.
    size_t firstNew = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          auto reqs = transfer.Requests("/telvar3.Transfer/Update");
          for (size_t i = 0; i < reqs.size(); ++i) {
            for (const auto& m : dynamic_cast<const telvar3::TransferRequest&>(*reqs[i].request).metricvalues()) {
              if (m.metric() == "app.policy.one" && m.value() == 8) {
                firstNew = i;
                return true;
              }
            }
          }
          return false;
        },
        30s))
        << report("agent");
    // The removed plugin was stopped (its last run waited for) before the new one started.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(arrived([](const Sample& s) { return s.metric == "app.policy.two"; }, firstNew));
    // One batch may hold the last old sample beside the first new one, so the search for 7 starts
    // one request later. If 8 first came in request 12, two.sh must be absent from 12 on and the
    // value 7 from 13 on.
    EXPECT_FALSE(arrived([](const Sample& s) { return s.metric == "app.policy.one" && s.value == 7; }, firstNew + 1));
    EXPECT_EQ(get("/api/metrics").find("plugin=\"two.sh\""), std::string::npos);
    EXPECT_EQ(policyRoute()["plugins"].size(), 1u);
  }

  {
    SCOPED_TRACE("a restart with the heartbeat service down keeps the saved policy");
    // The stop signal waits for the start message because the check after it expects a finished
    // start and a clean exit with code 0.
    ASSERT_TRUE(Eventually([&] { return Slurp(dir.sub("agent.out")).find("start agent success") != std::string::npos; }, 30s));
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->ExitCode(60s), 0) << report("agent");
    // Stopped only after the agent has exited, so the first run saw a working service to its end.
    // The test leaves the ZooKeeper node as it is, and the second run is pointed at a port where
    // nothing answers.
    heartbeat.Stop();
    // Counted while no agent runs, so requests from this index on belong to the second run.
    const size_t before = transfer.Requests("/telvar3.Transfer/Update").size();
    auto again = startAgent("agent2");
    ASSERT_TRUE(Eventually(
        [&] {
          // The value 8 shows that the saved policy is the latest answer and not the first one,
          // which had 7.
          return arrived([](const Sample& s) { return s.metric == "app.policy.one" && s.value == 8; }, before) &&
                 arrived([&](const Sample& s) { return s.metric == "sys.host.process.alive" && s.value == 1; }, before);
        },
        60s))
        << report("agent2");
    Json p = policyRoute();
    EXPECT_EQ(p["source"], "file") << p.dump();
    EXPECT_EQ(p["plugins"].size(), 1u);
    EXPECT_EQ(p["klogRules"], 1);
    // An empty result also differs from "ok", so the comparison below means something only once a
    // pull has been recorded.
    ASSERT_TRUE(Eventually([&] { return !lastPull().empty(); }, 20s));
    EXPECT_NE(lastPull(), "ok");
    EXPECT_FALSE(arrived([](const Sample& s) { return s.metric == "app.policy.two"; }, before));
    ASSERT_TRUE(Eventually([&] { return Slurp(dir.sub("agent2.out")).find("start agent success") != std::string::npos; }, 30s));
    again->Signal(SIGTERM);
    EXPECT_EQ(again->ExitCode(60s), 0) << report("agent2");
  }
}

// Plugin samples go through the outbox like the collectors': while the transfer service refuses
// them they are spooled, and once it is back they arrive.
TEST_F(PolicyEndToEnd, PluginSamplesOfAnOutageArriveAfterIt) {
  telvar3::AgentPluginsResponse answer;
  *answer.add_items() = plugin(3, "outage.sh", "app.policy.outage", 3);
  heartbeat.SetPluginsAnswer(answer);
  // Set before the agent starts, so even the first batch is refused.
  transfer.SetFail(true);
  writeConfig();
  auto agent = startAgent("agent");
  ASSERT_TRUE(agent->Started());

  // Refused three times (pauses of up to 4 and 29 s), then in the spool.
  auto isPlugin = [](const std::string& key) { return key.starts_with("app.policy.outage|"); };
  // Holds the keys found at the last look into the spool and stays fixed once that wait ends.
  // Samples spooled later are not demanded below.
  std::set<std::string> spooled;
  ASSERT_TRUE(Eventually(
      [&] {
        spooled.clear();
        for (const auto& k : testsupport::SpooledKeys(dir.sub("spool")))
          if (isPlugin(k)) spooled.insert(k);
        return !spooled.empty();
      },
      90s))
      << report("agent");

  transfer.SetFail(false);
  std::set<std::string> missing;
  ASSERT_TRUE(Eventually(
      [&] {
        // Keys are rebuilt in the form the spool helper gives: metric, endpoint, tags and
        // timestamp joined by bars. The timestamp tells runs of the same plugin apart, so one
        // delivered sample cannot stand in for another.
        std::set<std::string> got;
        for (const auto& r : transfer.Requests("/telvar3.Transfer/Update")) {
          const auto& req = dynamic_cast<const telvar3::TransferRequest&>(*r.request);
          for (const auto& m : req.metricvalues())
            got.insert(m.metric() + "|" + m.endpoint() + "|" + m.tags() + "|" + std::to_string(m.timestamp()));
        }
        missing.clear();
        for (const auto& k : spooled)
          if (!got.count(k)) missing.insert(k);
        return missing.empty();
      },
      150s))
      << missing.size() << " of " << spooled.size() << " plugin samples of the outage not delivered, e.g. "
      << (missing.empty() ? "" : *missing.begin()) << "\n"
      << report("agent");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitCode(30s), 0) << report("agent");
}

}  // namespace

namespace {

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, as the
  // search would then stay at the same place for ever.
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

// An answer far beyond what the agent carries: thousands of plugins and rules, blank process names,
// ports out of range, a time limit of 1e10 s. The agent stays up and answers, runs 256 plugins,
// keeps 256 rules, says once what it left out, and a plugin with the huge limit runs to its end
// instead of being "killed" at once by an overflowing deadline.
TEST_F(PolicyEndToEnd, AnAnswerBeyondBoundsRunsWithinThem) {
  // The expected log lines further down spell out numbers derived from these two counts and the
  // cap of 256, so they have to be changed together.
  constexpr int kPlugins = 3000, kRules = 5000;
  telvar3::AgentPluginsResponse answer;
  // Added first, so that it lies within the 256 plugins that are kept and can be found at index 0
  // of the policy route.
  auto huge = plugin(1, "huge.sh", "app.policy.huge", 4);
  // In nanoseconds this would be 1e19, above the largest signed 64-bit number of about 9.22e18.
  huge.set_scripttimeout(10'000'000'000);
  *answer.add_items() = huge;
  // One script serves for the other 2999 items, which differ only in their id. The long frequency
  // set below keeps them from running as often as huge.sh.
  auto idle = plugin(2, "idle.sh", "app.policy.idle", 1);
  for (int id = 2; id <= kPlugins; ++id) {
    idle.set_id(id);
    idle.set_frequency(3600);
    *answer.add_items() = idle;
  }
  answer.add_processes("");
  answer.add_processes("  ");
  // 0 and 65536 are the values just outside the valid range on either side.
  for (uint32_t port : {0u, 65536u, 70000u}) answer.add_ports(port);
  heartbeat.SetPluginsAnswer(answer);
  telvar3::KernelLogConfResponse rules;
  for (int i = 0; i < kRules; ++i) {
    auto* r = rules.add_klogconfs();
    r->set_id(i + 1);
    r->set_name("fault " + std::to_string(i) + " at [0-9a-f]+");
    r->set_shortname("f" + std::to_string(i));
  }
  heartbeat.SetKlogAnswer(rules);

  writeConfig();
  auto agent = startAgent("agent");
  ASSERT_TRUE(agent->Started());

  ASSERT_TRUE(Eventually(
      [&] {
        // value() with a default copes with the empty object of a failed request, and the && chain
        // then stops before the other keys are touched.
        Json p = policyRoute();
        return p.value("source", "") == "heartbeat" && p["plugins"].size() == 256 && p["klogRules"] == 256;
      },
      90s))
      << policyRoute().dump().substr(0, 2000) << "\n" << report("agent");
  Json p = policyRoute();
  EXPECT_EQ(p["processes"], Json::array());
  EXPECT_EQ(p["ports"], Json::array());
  // The limit of 1e10 s is cut to one day, 24 x 3600 = 86400 s.
  EXPECT_EQ(p["plugins"][0]["timeout"], 86400);

  {
    SCOPED_TRACE("the plugin with the huge time limit runs to its end");
    ASSERT_TRUE(Eventually(
        [&] {
          return arrived([](const Sample& s) { return s.metric == "app.policy.huge" && s.value == 4; }) &&
                 arrived([](const Sample& s) {
                   return s.metric == "sys.host.plugin.timeout" && s.tags == "plugin=app.policy.huge" && s.value == 1;
                 });
        },
        60s))
        << report("agent");
    EXPECT_FALSE(arrived([](const Sample& s) {
      return s.metric == "sys.host.plugin.timeout" && s.tags == "plugin=app.policy.huge" && s.value == 0;
    }));
  }
  {
    SCOPED_TRACE("at most 256 plugin threads, and the agent answers");
    // Threads are counted by their name. The 256 include the one of huge.sh, so one more or one
    // fewer fails the check.
    size_t threads = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          threads = testsupport::ThreadNames(agent->Pid()).count("plugin");
          return threads == 256;
        },
        30s))
        << threads << " plugin threads";
    httplib::Client c("127.0.0.1", httpPort);
    c.set_read_timeout(5, 0);
    auto v = c.Get("/api/version");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 200);
    EXPECT_FALSE(v->body.empty());
  }
  {
    SCOPED_TRACE("what was left out, said once although the answer comes at every pull");
    // Three further pulls bring the same oversized answer again. A message written at each pull
    // would then be in the log several times, and the count of exactly one below would fail.
    const size_t pulls = heartbeat.Count("/telvar3.HeartBeater/MinePlugins");
    ASSERT_TRUE(Eventually([&] { return heartbeat.Count("/telvar3.HeartBeater/MinePlugins") >= pulls + 3; }, 30s));
    const std::string logs = testsupport::AllLogs(dir.sub("log"));
    // The items are huge.sh plus ids 2 to 3000, 3000 in all, and 3000 - 256 = 2744; for the rules
    // 5000 - 256 = 4744. The two blank names, the three ports and the one cut time limit are those
    // set above.
    for (const std::string line : {"2744 plugins over the cap of 256 left out", "2 blank process names left out",
                                   "3 ports outside 1..65535 left out", "1 plugin time limits above 1 day cut to 1 day",
                                   "4744 kernel-log rules over the cap of 256 left out"}) {
      EXPECT_EQ(occurrences(logs, line), 1u) << line;
    }
    // The answers themselves reach the log as their first KiB, with their whole length.
    size_t answers = 0;
    std::istringstream lines(logs);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("response from hbs") == std::string::npos) continue;
      ++answers;
      // 1024 bytes of the answer leave 376 for the rest of the line, such as its prefix and the
      // length note.
      EXPECT_LT(line.size(), 1400u) << line.substr(0, 200);
      // Only these two answers are known to be oversized here, so only they must carry the length
      // note.
      if (line.find("[grpc][MinePlugins] response") != std::string::npos ||
          line.find("[grpc][MineKernelLogKeywords] response") != std::string::npos) {
        EXPECT_NE(line.find(" bytes)"), std::string::npos) << line.substr(0, 200);
      }
    }
    // Without this the checks in the loop would pass unnoticed if no line matched at all.
    EXPECT_GT(answers, 0u);
  }
  {
    SCOPED_TRACE("the saved policy is the bounded one");
    // Parsed without exceptions, so a missing or broken file fails the next check, which prints
    // the start of its text.
    Json saved = Json::parse(Slurp(dir.sub("plugins/agent_policy.json")), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << Slurp(dir.sub("plugins/agent_policy.json")).substr(0, 500);
    EXPECT_EQ(saved["plugins"]["Items"].size(), 256u);
    EXPECT_EQ(saved["klog"]["KlogConfs"].size(), 256u);
  }
  EXPECT_TRUE(agent->Running());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitCode(60s), 0) << report("agent");
}
