/*
 * Collects the state of the agent's modules into one JSON object and derives the overall level
 * from it. While Gather fills the object it also fills a Facts with the few values that count for
 * the level; Judge sees only those Facts and returns the level and the problem lines, which Gather
 * then writes into the object. A fact must therefore be set before Judge is called. The page and
 * the status command look the values up by key, so a renamed key has to change there too.
 */
#include "agent/status/status.h"

#include <unistd.h>

#include <cstdio>

#include "agent/config/config.h"
#include "agent/delivery/outbox.h"
#include "agent/discovery/zk/zk.h"
#include "agent/heartbeat/alive.h"
#include "agent/host/self.h"
#include "agent/klog/reader.h"
#include "agent/plugins/plugin.h"
#include "agent/policy/policy.h"
#include "agent/rpc/pool.h"
#include "common/zk_servers.h"

namespace agent::status {

using delivery::Destination;

const char* LevelName(Level l) {
  switch (l) {
    case Level::Ok: return "ok";
    case Level::Warning: return "warning";
    case Level::Critical: return "critical";
  }
  return "ok";
}

namespace {

std::string withReason(std::string what, const std::string& why) {
  if (!why.empty()) what += ": " + why;
  return what;
}

// destinationJson tests the same two states itself, and the page compares their names, so a
// further state of trouble has to be added in those places as well.
bool troubled(Destination::State s) { return s == Destination::State::Failing || s == Destination::State::Backoff; }

std::string bytesText(int64_t b) {
  char buf[32];
  // Each unit starts at its own size: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives
  // "1.0 MiB".
  if (b >= (1 << 20)) std::snprintf(buf, sizeof buf, "%.1f MiB", b / 1048576.0);
  else if (b >= 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", b / 1024.0);
  else std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(b));
  return buf;
}

}  // namespace

// Only main delivery can make the level critical, and it is judged first so that its line heads
// the list. Main failing with 3 spooled files gives Critical with two problems.
Verdict Judge(const Facts& f) {
  Verdict v;
  if (troubled(f.main)) {
    v.level = Level::Critical;
    v.problems.push_back(withReason(std::string("main delivery ") + delivery::StateName(f.main), f.mainError));
  }
  auto warn = [&](std::string line) {
    // Raises Ok only, so a warning found later does not lower a Critical.
    if (v.level == Level::Ok) v.level = Level::Warning;
    v.problems.push_back(std::move(line));
  };
  if (troubled(f.gray)) warn(withReason(std::string("gray delivery ") + delivery::StateName(f.gray), f.grayError));
  // Spooled files warn by themselves, even when both destinations are delivering again. The
  // figures are the totals of both spools.
  if (f.spoolFiles > 0)
    warn("spool holds " + std::to_string(f.spoolFiles) + (f.spoolFiles == 1 ? " file" : " files") + " (" +
         bytesText(f.spoolBytes) + ")");
  if (f.heartbeatFailing) warn(withReason("heartbeat failing", f.heartbeatError));
  if (f.policyFailing) warn(withReason("policy pull failing", f.policyResult));
  return v;
}

namespace {

// Returns the destination's JSON and, as a side effect, records its state, error and spool use in
// `facts`. A null destination is reported as off and leaves `facts` untouched.
Json destinationJson(Destination* d, const delivery::Outbox* outbox, int64_t now, Facts& facts, bool isMain) {
  if (d == nullptr) return Json{{"state", "off"}};
  auto h = d->Snapshot(now);
  auto u = d->spool().Measure(now);
  const bool on = h.state != Destination::State::Off;
  // Every batch goes to each configured destination: the samples waiting in the outbox wait for both.
  int64_t queued = 0;
  if (on && outbox) queued = static_cast<int64_t>(outbox->QueueLen() + outbox->ItemsLen());
  (isMain ? facts.main : facts.gray) = h.state;
  // Judge gets the error only while delivery is in trouble. The JSON below carries it regardless,
  // so a reader can still see the last error after a recovery.
  if (h.state == Destination::State::Failing || h.state == Destination::State::Backoff)
    (isMain ? facts.mainError : facts.grayError) = h.lastError;
  // Added up, because the function runs once per destination. The spool counts whatever the state
  // is, so files left in the spool of an off destination are included.
  facts.spoolFiles += u.files;
  facts.spoolBytes += u.bytes;
  Json j{{"state", delivery::StateName(h.state)},
         {"lastDelivered", h.lastDelivered},
         {"lastError", h.lastError},
         {"lastErrorTime", h.lastFailure},
         {"queued", queued},
         {"spoolFiles", u.files},
         {"spoolBytes", u.bytes},
         {"spoolOldestAge", u.oldestAge}};
  // The key exists only during a backoff; readers must not expect it otherwise.
  if (h.state == Destination::State::Backoff) j["backoffUntil"] = h.windowStart + h.windowLength;
  return j;
}

Json zookeeperJson(const std::string& zk) {
  Json servers = Json::array();
  common::ZkServers parsed;
  // A server list that does not parse leaves `servers` an empty array, not an error.
  if (common::ParseZkServers(zk, parsed))
    for (const auto& s : parsed.hostports) servers.push_back(s);
  bool busy = false;
  bool connected = false;
  std::string server;
  for (const auto& c : agent::discovery::zk::PooledConnections(&busy)) {
    // The pool can hold connections for other server strings, so only one with exactly the
    // configured string and a session counts. If several match, the last one supplies `server`.
    if (c.connStr == zk && c.hasSession) {
      connected = true;
      server = c.server;
    }
  }
  Json j{{"connected", connected}, {"servers", servers}};
  if (connected) j["server"] = server;
  if (busy) j["note"] = "connecting";
  return j;
}

}  // namespace

Json Gather(const Sources& src, int64_t now) {
  auto cfg = config::Config();
  Facts facts;
  Json out;
  out["state"] = "ok";  // set below, kept first for the reader
  out["problems"] = Json::array();
  out["version"] = AGENT_VERSION;
  out["pid"] = static_cast<int64_t>(::getpid());
  out["startTime"] = host::SelfStartTime().value_or(0);
  out["now"] = now;
  out["config"] = config::ConfigFile();
  out["ip"] = cfg->Ip;

  Json dest;
  dest["main"] = destinationJson(src.main, src.outbox, now, facts, true);
  dest["gray"] = destinationJson(src.gray, src.outbox, now, facts, false);
  out["destinations"] = dest;

  auto hb = heartbeat::AliveStatus();
  // A failure counts until a later success: failure at 200 and success at 140 is failing, and a
  // success at 260 clears it. Equal times count as failing, and without any failure the time is 0
  // and the test is false.
  facts.heartbeatFailing = hb.lastFailure > 0 && hb.lastFailure >= hb.lastSuccess;
  if (facts.heartbeatFailing) facts.heartbeatError = hb.lastError;
  std::string instance;
  // Clearing drops whatever a failed lookup may have left, so readers see an empty instance and
  // print that none is known.
  if (!rpc::HbsAddress(instance, false).ok()) instance.clear();
  out["heartbeat"] = Json{{"instance", instance},
                          {"lastSuccess", hb.lastSuccess},
                          {"lastError", hb.lastError},
                          {"lastErrorTime", hb.lastFailure},
                          {"failing", facts.heartbeatFailing}};

  out["zookeeper"] = zookeeperJson(cfg->Zk);

  auto pol = policy::PolicyJSON();
  const std::string pullResult = pol.value("lastPullResult", "");
  // An empty result means no pull has been recorded yet and must not raise a warning.
  facts.policyFailing = !pullResult.empty() && pullResult != "ok";
  if (facts.policyFailing) facts.policyResult = pullResult;
  auto runs = plugins::LastRuns();
  Json pluginList = Json::array();
  // If the policy has no `plugins` key, indexing this local copy adds a null, over which the loop
  // runs zero times.
  for (const auto& p : pol["plugins"]) {
    const int64_t id = p.value("id", int64_t{0});
    Json e{{"id", id}, {"script", p.value("script", "")}, {"frequency", p.value("frequency", int64_t{0})}};
    // Runs are matched by plugin id. A plugin without one still gets both keys, as 0 and an empty
    // text, which readers show as "not run yet".
    if (auto it = runs.find(id); it != runs.end()) {
      e["lastRun"] = it->second.at;
      e["result"] = it->second.result;
    } else {
      e["lastRun"] = 0;
      e["result"] = "";
    }
    pluginList.push_back(std::move(e));
  }
  out["policy"] = Json{{"enabled", cfg->Heartbeat.Enabled},
                       {"source", pol.value("source", "none")},
                       {"lastPull", pol.value("lastPullTime", int64_t{0})},
                       {"lastPullResult", pullResult},
                       {"plugins", pluginList}};

  auto kl = klog::KernelLogSource();
  out["kernelLog"] = Json{{"state", kl.state}, {"path", kl.path}, {"error", kl.error}};

  auto st = host::ReadSelfStat();
  // Memory and CPU figures that cannot be read are written as 0, so the keys are present for
  // readers either way. CPU time is user and system time together.
  out["process"] = Json{{"rssBytes", host::SelfRssBytes().value_or(0)},
                        {"threads", host::SelfThreads()},
                        {"cpuSeconds", st ? st->utime + st->stime : 0.0}};

  auto v = Judge(facts);
  out["state"] = LevelName(v.level);
  // Without problems the array created at the start stays empty, which readers test to print their
  // all-clear text.
  for (const auto& p : v.problems) out["problems"].push_back(p);
  return out;
}

}  // namespace agent::status
