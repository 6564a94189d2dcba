#include "agent/policy/policy.h"

#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/klog/rules.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/process.h"
#include "agent/heartbeat/client.h"
#include "common/clock.h"
#include "common/file.h"
#include "log/logger.h"

namespace agent::policy {

std::atomic<int64_t> PluginsWithoutDigest{0};


namespace plugins = agent::plugins;
using google::protobuf::util::MessageDifferencer;

namespace {

// What the route shows and what decides whether an answer changes anything. The registries of the
// plugin runner have no lock of their own: only the policy task (and, once it has ended, the stop)
// changes them, and the route reads the copies kept here.
struct State {
  // Guards all the fields below. It is not held while schedulers are stopped or files written, so
  // PolicyJSON does not wait for a plugin run to end.
  std::mutex mu;
  Policy applied;
  // Tells "nothing applied yet" from "an empty policy applied": an empty first answer equals the
  // default-constructed `applied`, and without the flag it would be taken for no change.
  bool pluginsApplied = false;
  bool klogApplied = false;
  std::vector<plugins::PluginItem> scheduled;  // the items that have a scheduler, by Id
  std::string source = "none";
  int64_t lastPullTime = 0;
  std::string lastPullResult;
};

State& state() {
  static State* s = new State();  // used by scheduler threads until the very end
  return *s;
}

// Serialises the changes of the applied policy (the task, and tests calling in directly).
std::mutex& applyMu() {
  static std::mutex mu;
  return mu;
}

// The limit as PolicyJSON shows it: a ScriptTimeout of 0 or -5 reads as 30, one of 45 stays 45.
int64_t effectiveTimeout(const plugins::PluginItem& p) { return p.scripttimeout() > 0 ? p.scripttimeout() : 30; }

void removeGauges(const std::string& script) {
  const prometheus::Labels labels{{"plugin", script}};
  for (auto* fam : {&agent::collectors::ProPluginCurrentLatency(), &agent::collectors::ProPluginMaxLatency(),
                    &agent::collectors::ProPluginFailNum()}) {
    // Remove needs the address of the gauge. Add returns the existing gauge for labels already
    // known, so it serves as the lookup here; for a script that never published, it creates a
    // series that is removed at once.
    fam->Remove(&fam->Add(labels));
  }
}

// Logged only when the bounded answer is applied, so an oversized answer repeated at every pull
// is reported once.
void logBounds(const char* step, const std::string& source, const BoundsReport& bounds) {
  for (const auto& line : bounds.Lines()) logging::WARNF("[policy][%s] from %s: %s", step, source, line);
}

// Copies the items out of the registry in Id order. The caller must hold applyMu, since the
// registry has no lock of its own.
std::vector<plugins::PluginItem> scheduledItems() {
  std::vector<plugins::PluginItem> out;
  for (const auto& [id, s] : plugins::PluginsWithScheduler) out.push_back(s->Plugin);
  return out;
}

}  // namespace

// The run function that ApplyPlugins gives to the schedulers, so it executes on each plugin's own
// thread. The statistics are read after the run has returned and therefore include it.
void RunAndPublish(const plugins::PluginItem& plugin) {
  plugins::PluginRun(plugin);
  const std::string& name = plugin.scriptname();
  const prometheus::Labels labels{{"plugin", name}};
  auto cur = plugins::GetCurrentLatencyMap();
  auto max = plugins::GetMaxLatencyMap();
  auto failed = plugins::GetFailedNumMap();
  if (auto it = cur.find(name); it != cur.end())
    agent::collectors::SetGauge(agent::collectors::ProPluginCurrentLatency(), labels, double(it->second));
  if (auto it = max.find(name); it != max.end())
    agent::collectors::SetGauge(agent::collectors::ProPluginMaxLatency(), labels, double(it->second));
  // A script that never failed has no entry in the map; it is published as 0, so its failure
  // series exists from the first run on. The latency gauges, in contrast, are set only when there
  // is a value.
  auto f = failed.find(name);
  agent::collectors::SetGauge(agent::collectors::ProPluginFailNum(), labels, f == failed.end() ? 0.0 : double(f->second));
}

// Works in three steps: index the answer by Id, retire the schedulers that no longer match, then
// start those that are absent from the registry. It takes no lock itself; ApplyPlugins holds
// applyMu around it. The added count is derived: 5 wanted items with 3 kept and 1 replaced give 1
// added, and refused items are included in added or replaced.
ReconcileResult ReconcilePlugins(const telvar3::AgentPluginsResponse& answer,
                                 const plugins::PluginScheduler::RunFn& run) {
  ReconcileResult r;
  std::map<int64_t, plugins::PluginItem> wanted;
  for (const auto& item : answer.items()) {
    if (item.frequency() < 1) {
      logging::WARNF("[policy][ReconcilePlugins] plugin %d (%s) has frequency %d, below 1 second: not scheduled",
                     item.id(), item.scriptname(), item.frequency());
      ++r.skipped;
      continue;
    }
    // emplace leaves an existing entry untouched, which is what makes the first item of a repeated
    // Id win.
    if (!wanted.emplace(item.id(), item).second) {
      logging::WARNF("[policy][ReconcilePlugins] plugin id %d given twice, the first item is used", item.id());
      ++r.skipped;
    }
  }

  // Collected before anything is retired, because the script names live in the schedulers' own
  // items.
  std::set<std::string> scriptsBefore;
  for (const auto& [id, s] : plugins::PluginsWithScheduler) scriptsBefore.insert(s->Plugin.scriptname());

  // Gone and changed items stop together, so their runs in progress wind down side by side; then
  // they are waited for, so no run of an old item overlaps one of its replacement.
  std::vector<std::unique_ptr<plugins::PluginScheduler>> retiring;
  for (auto it = plugins::PluginsWithScheduler.begin(); it != plugins::PluginsWithScheduler.end();) {
    auto w = wanted.find(it->first);
    // Compares the items field by field, so any change, such as a Frequency going from 60 to 30,
    // replaces the scheduler. An unchanged item keeps its thread and thus its tick rhythm, with no
    // new random offset.
    if (w != wanted.end() && MessageDifferencer::Equals(w->second, it->second->Plugin)) {
      ++r.kept;
      ++it;
      continue;
    }
    if (w == wanted.end()) {
      ++r.removed;
      logging::INFOF("[policy][ReconcilePlugins] plugin %d (%s) removed, stop its scheduler", it->first,
                     it->second->Plugin.scriptname());
    } else {
      ++r.replaced;
      logging::INFOF("[policy][ReconcilePlugins] plugin %d (%s) changed, replace its scheduler", it->first,
                     it->second->Plugin.scriptname());
    }
    // Stop only sends the request. Moving the scheduler into `retiring` keeps it alive, so the
    // erase below drops an empty pointer and does not wait for the thread inside the loop.
    it->second->Stop();
    retiring.push_back(std::move(it->second));
    it = plugins::PluginsWithScheduler.erase(it);
  }
  // Destroying the schedulers joins their threads, so this blocks until the last run in progress
  // has ended. It must come before the new schedulers start and before any gauges are removed.
  retiring.clear();

  for (const auto& [id, item] : wanted) {
    if (plugins::PluginsWithScheduler.count(id)) continue;
    auto s = std::make_unique<plugins::PluginScheduler>(item, run);
    // On refusal the scheduler is destroyed at the end of this pass and its Id stays out of the
    // registry, so a later call finds the Id absent and creates a new one.
    if (!s->Schedule()) {
      ++r.refused;  // logged by Schedule
      continue;
    }
    plugins::PluginsWithScheduler[id] = std::move(s);
  }
  // Every wanted item was kept, replaced or is new.
  r.added = static_cast<int>(wanted.size()) - r.kept - r.replaced;

  // Series of scripts that no plugin runs any more go away.
  std::set<std::string> scriptsAfter;
  // Compared by script name and not by Id: a script that moved to another plugin Id, or is still
  // run by a second plugin, keeps its series.
  for (const auto& [id, s] : plugins::PluginsWithScheduler) scriptsAfter.insert(s->Plugin.scriptname());
  for (const auto& name : scriptsBefore)
    if (!scriptsAfter.count(name)) removeGauges(name);
  return r;
}

void StopAllPlugins() {
  std::lock_guard apply(applyMu());
  // All stops are requested before the first join, so the runs in progress wind down together and
  // the wait is that of the slowest, not the sum.
  for (auto& [id, s] : plugins::PluginsWithScheduler) s->Stop();
  std::set<std::string> scripts;
  for (auto& [id, s] : plugins::PluginsWithScheduler) scripts.insert(s->Plugin.scriptname());
  plugins::PluginsWithScheduler.clear();
  // Only after clear() has joined the threads: a run still in progress would end in RunAndPublish
  // and create the series again.
  for (const auto& name : scripts) removeGauges(name);
  std::lock_guard lk(state().mu);
  state().scheduled.clear();
}

bool ApplyPlugins(const telvar3::AgentPluginsResponse& answer, const std::string& source) {
  // Held to the end, including the wait for retired runs, so no other apply can slip in between
  // the comparison and the update of the applied policy.
  std::lock_guard apply(applyMu());
  BoundsReport bounds;
  auto a = BoundPlugins(answer, bounds);
  // Without this, two answers that differ only in their session id would compare as different and
  // cause a new apply.
  a.clear_sessionid();
  {
    std::lock_guard lk(state().mu);
    // Set even when nothing changes: a policy loaded from the file and then confirmed by an equal
    // pull is shown as coming from "heartbeat".
    state().source = source;
    if (state().pluginsApplied && MessageDifferencer::Equals(state().applied.plugins, a)) return false;
  }
  logBounds("ApplyPlugins", source, bounds);
  // Stored, not added up: the figure belongs to the answer being applied now, not to all answers
  // since start.
  PluginsWithoutDigest.store(bounds.pluginsWithoutDigest);
  auto r = ReconcilePlugins(a, RunAndPublish);
  agent::collectors::SetProcessTask(std::vector<std::string>(a.processes().begin(), a.processes().end()));
  agent::collectors::SetPorts(std::vector<uint32_t>(a.ports().begin(), a.ports().end()));
  logging::INFOF(
      "[policy][ApplyPlugins] from %s: %d plugins (added %d, replaced %d, removed %d, kept %d, skipped %d), "
      "%d processes, %d ports",
      source, a.items_size(), r.added, r.replaced, r.removed, r.kept, r.skipped, a.processes_size(), a.ports_size());
  // The lock was released during the reconcile, so until here PolicyJSON shows the previous
  // policy. The fields change together under one lock, so it never sees a mix of old and new.
  std::lock_guard lk(state().mu);
  state().applied.plugins = std::move(a);
  // With a plugin refused its thread the same answer is applied again at the next pull, which
  // starts the refused ones.
  state().pluginsApplied = r.refused == 0;
  // Taken from the registry and not from the answer, so a plugin whose thread was refused is in
  // the applied policy but not among the scheduled items.
  state().scheduled = scheduledItems();
  return true;
}

// Follows the same steps as ApplyPlugins: bound, drop the session id, compare, act, then record
// under the state lock.
bool ApplyKlog(const telvar3::KernelLogConfResponse& answer, const std::string& source) {
  std::lock_guard apply(applyMu());
  BoundsReport bounds;
  auto a = BoundKlog(answer, bounds);
  a.clear_sessionid();
  {
    std::lock_guard lk(state().mu);
    state().source = source;
    if (state().klogApplied && MessageDifferencer::Equals(state().applied.klog, a)) return false;
  }
  logBounds("ApplyKlog", source, bounds);
  auto& cache = agent::klog::KlogConfPointer();
  if (a.klogconfs_size() == 0) {
    // No rule means no rule: the collector stops reporting the old ones.
    cache.Clear();
  } else {
    cache.UpdateKlogConfCache(a);
    // Set only after the cache has been filled. An empty answer clears the cache and leaves the
    // flag as it was.
    agent::klog::KlogConfInited = true;
  }
  logging::INFOF("[policy][ApplyKlog] from %s: %d kernel-log rules", source, a.klogconfs_size());
  std::lock_guard lk(state().mu);
  state().applied.klog = std::move(a);
  state().klogApplied = true;
  return true;
}

// Both calls are made before either answer is applied, and each is judged on its own: when one
// fails, the other's answer still takes effect.
void PullOnce(const PullOptions& opts) {
  auto minePlugins = opts.minePlugins ? opts.minePlugins : agent::heartbeat::MinePlugins;
  auto mineKlog = opts.mineKlog ? opts.mineKlog : agent::heartbeat::MineKernelLogKeywords;
  const std::string ip = agent::config::Config()->Ip;

  telvar3::AgentPluginsResponse pr;
  telvar3::KernelLogConfResponse kr;
  auto pluginsErr = minePlugins(ip, pr);
  auto klogErr = mineKlog(ip, kr);

  std::string result = "ok";
  if (!pluginsErr.ok() || !klogErr.ok()) {
    result.clear();
    if (!pluginsErr.ok()) result = "plugins: " + pluginsErr.message();
    // The separator appears only when both calls failed, for example "plugins: timed out;
    // kernel-log rules: timed out".
    if (!klogErr.ok()) result += (result.empty() ? "" : "; ") + std::string("kernel-log rules: ") + klogErr.message();
    logging::ERRORF("[policy][PullOnce] pull policy from hbs failed, applied policy kept: %s", result);
  }
  bool changed = false;
  // The |= evaluates its right side whatever `changed` already holds, so a changed plugin answer
  // does not keep the kernel-log rules from being applied.
  if (pluginsErr.ok()) changed |= ApplyPlugins(pr, "heartbeat");
  if (klogErr.ok()) changed |= ApplyKlog(kr, "heartbeat");
  Policy snapshot;
  {
    // The pull is recorded also when it failed. The snapshot holds both parts of the applied
    // policy, so a part whose call failed is saved as last applied; copying it here lets the file
    // be written without the lock.
    std::lock_guard lk(state().mu);
    state().lastPullTime = common::DefaultClock().Now();
    state().lastPullResult = result;
    snapshot = state().applied;
  }
  if (!changed) return;
  auto dir = agent::config::Config()->Plugin.Dir;
  auto path = PolicyFilePath(dir);
  // EnsureDir gives an empty string on success and otherwise the reason, which becomes the status
  // of the save. A failed save is only logged; the new policy stays in force.
  auto mk = common::EnsureDir(dir.empty() ? "." : dir);
  auto st = mk.empty() ? SavePolicyFile(path, snapshot) : common::Status::Error(mk);
  if (!st.ok()) {
    logging::ERRORF("[policy][PullOnce] save policy to %s failed: %s", path, st.message());
  } else {
    logging::INFOF("[policy][PullOnce] policy saved to %s", path);
  }
}

namespace {
std::mutex gPullMu;
common::Job gPullJob;

// The saved policy passes through the same bounds as a pulled one. A file that does not exist
// leaves `err` empty and is passed over silently, as on a first start.
void applySavedPolicy() {
  const std::string path = PolicyFilePath(agent::config::Config()->Plugin.Dir);
  std::string err;
  if (auto saved = LoadPolicyFile(path, err)) {
    logging::INFOF("[policy][RunPolicyPull] apply the saved policy of %s", path);
    ApplyPlugins(saved->plugins, "file");
    ApplyKlog(saved->klog, "file");
  } else if (!err.empty()) {
    logging::ERRORF("[policy][RunPolicyPull] saved policy %s ignored: %s", path, err);
  }
}
}  // namespace

void StartPolicyPull(common::Scheduler& sched, const PullOptions& opts) {
  if (!agent::config::Config()->Heartbeat.Enabled) return;
  auto pullInterval = [] {
    int64_t interval = agent::config::Config()->Heartbeat.Interval;
    return std::chrono::milliseconds(std::chrono::seconds(interval < 1 ? 60 : interval));
  };
  common::Clock& clock = sched.TimeSource();
  // The pulls keep a phase of their own within the interval, on the monotonic clock, so that agents
  // started together do not all ask the heartbeat service in the same second of every interval.
  struct Grid {
    bool started = false;
    int64_t due = 0;  // monotonic ms of the next pull
  };
  auto grid = std::make_shared<Grid>();
  grid->due = clock.MonoMillis() +
              std::chrono::duration_cast<std::chrono::milliseconds>(opts.firstDelay).count() +
              common::RandomPhase(pullInterval()).count();
  auto job = sched.Add("policy", {}, [opts, grid, pullInterval, &clock](std::stop_token) -> common::Scheduler::Delay {
    using Delay = common::Scheduler::Delay;
    if (!grid->started) {
      grid->started = true;
      applySavedPolicy();
    }
    if (int64_t wait = grid->due - clock.MonoMillis(); wait > 0) return Delay(wait);
    PullOnce(opts);
    // The interval is read at each pull (a reload may change it); pulls that fell due while this
    // one ran are skipped, not made back to back.
    const int64_t interval = pullInterval().count();
    const int64_t now = clock.MonoMillis();
    grid->due += interval;
    if (grid->due <= now) grid->due += ((now - grid->due) / interval + 1) * interval;
    return Delay(grid->due - now);
  });
  std::lock_guard lk(gPullMu);
  gPullJob = std::move(job);
}

void StopPolicyPull() {
  // The job is swapped out under the lock and cancelled outside it, so gPullMu is not held while
  // Cancel waits for a pull in progress.
  common::Job job;
  {
    std::lock_guard lk(gPullMu);
    std::swap(job, gPullJob);
  }
  // Must come before the stop: a pull still running could otherwise start schedulers again after
  // they had been stopped.
  job.Cancel();
  StopAllPlugins();
}

// Reads only the copies in State, never the scheduler registry, so it can be called while an apply
// is running. The plugins listed are those with a scheduler; processes, ports and the rule count
// come from the applied policy after bounding.
nlohmann::json PolicyJSON() {
  using Json = nlohmann::json;
  std::lock_guard lk(state().mu);
  const auto& s = state();
  Json plugins = Json::array();
  for (const auto& p : s.scheduled) {
    plugins.push_back(Json{{"id", p.id()},
                           {"script", p.scriptname()},
                           {"frequency", p.frequency()},
                           {"timeout", effectiveTimeout(p)},
                           {"metric", p.metricname()},
                           {"reportType", p.reporttype()}});
  }
  Json processes = Json::array();
  for (const auto& p : s.applied.plugins.processes()) processes.push_back(p);
  Json ports = Json::array();
  for (auto p : s.applied.plugins.ports()) ports.push_back(p);
  return Json{{"source", s.source},
              {"plugins", plugins},
              {"processes", processes},
              {"ports", ports},
              {"klogRules", s.applied.klog.klogconfs_size()},
              {"lastPullTime", s.lastPullTime},
              {"lastPullResult", s.lastPullResult}};
}

void ResetForTest() {
  // Called before applyMu is taken here, because it locks that mutex itself and std::mutex is not
  // recursive: the other order would deadlock.
  StopAllPlugins();
  std::lock_guard apply(applyMu());
  {
    std::lock_guard lk(state().mu);
    state().applied = Policy{};
    // With the flags down, the next answer is applied even if it equals the emptied policy.
    state().pluginsApplied = state().klogApplied = false;
    state().source = "none";
    state().lastPullTime = 0;
    state().lastPullResult.clear();
  }
  agent::collectors::SetProcessTask({});
  agent::collectors::SetPorts({});
  agent::klog::KlogConfPointer().Clear();
  agent::klog::KlogConfInited = false;
}

}  // namespace agent::policy
