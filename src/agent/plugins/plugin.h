// The plugin runner: scripts handed out by the platform, run periodically in a process group of their
// own, their JSON output reported as samples, with per-script run statistics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "agent/sample/metric.h"
#include "common/status.h"
#include "telvar3.pb.h"

namespace agent::plugins {

using PluginItem = telvar3::AgentPluginsResponse_Item;
using TextMetricValue = agent::sample::TextMetricValue;
using TextMetricList = agent::sample::TextMetricList;

// Runs one plugin every `Frequency` seconds after a random offset in [0, Frequency), never two runs
// of it at once; ticks that fall due during a run collapse into one.
class PluginScheduler {
 public:
  using RunFn = std::function<void(const PluginItem&)>;
  // `run` defaults to PluginRun.
  explicit PluginScheduler(PluginItem plugin, RunFn run = {});
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;
  // Stops the task and waits for a run in progress to end.
  ~PluginScheduler();

  // Starts the scheduler task and returns at once; true when it runs (also from an earlier call).
  // False, logged, when the system refuses the thread: nothing runs, and a later call tries again.
  bool Schedule();
  // Asks the task to end; a run in progress is not interrupted, the task ends at its next wait.
  void Stop();

  const PluginItem Plugin;

 private:
  void loop(std::stop_token st);
  RunFn run_;
  // Owned apart from the task, so that Stop is safe from any thread, also while Schedule starts it.
  std::stop_source stop_;
  std::thread task_;
};

// Starts a thread that runs `body`; throws (std::system_error) when the system refuses one, as
// std::thread does. Every PluginScheduler starts its task through the one set here (empty, the
// default: std::thread); tests refuse threads through it.
using SpawnFn = std::function<std::thread(std::function<void()> body)>;
void SetSpawn(SpawnFn spawn);

// Running schedulers by plugin Id. The policy pull fills it from each plugin answer it applies
// (policy::ReconcilePlugins) and empties it when it stops all.
extern std::map<int64_t, std::unique_ptr<PluginScheduler>> PluginsWithScheduler;

// One complete run: verify (and download) the scripts, execute the first one with its time limit,
// report its output, keep the statistics. Failures are logged and counted.
void PluginRun(const PluginItem& plugin);

// Output beyond this (each of standard output and standard error) fails the run.
inline constexpr size_t kMaxScriptOutput = size_t{4} << 20;

// What one run of a script gave.
struct ScriptRun {
  common::Status error;   // it did not start, ended with a failure status, or wrote beyond the cap
  bool timedOut = false;  // killed at its time limit
  std::string out;        // standard output
  std::string err;        // standard error
};
// Runs the executable file `path` exactly as given (never looked up in PATH) in a process group of
// its own, standard input empty and both outputs captured up to kMaxScriptOutput each, for at most
// `limit`; then kills whatever the run left in its group. The plugin runs and the `-plugin`
// command run scripts through here. `jobId` only labels the log lines.
ScriptRun RunScript(const std::string& path, std::chrono::seconds limit, int jobId);

// Whether `md5` is a digest a script can be checked against: 32 hexadecimal digits.
bool ValidDigest(std::string_view md5);
// Whether every name of a comma-separated ScriptName has a valid digest, in the same place of the
// comma-separated ScriptMD5. A plugin item without them is never run.
bool ItemDigestsValid(const PluginItem& item);

// The file a check found good: which one it was (device and inode), so that the run can tell that
// the path still names it.
struct VerifiedScript {
  dev_t dev = 0;
  ino_t ino = 0;
};
// Makes sure dir+name is a regular file (never a symbolic link) owned by the agent's user, writable
// by it alone, with the given MD5 digest, downloading it again from `plugin.wget` when it is missing
// or is not such a file; a download is accepted only when its digest is the expected one. The
// digest is taken and the permission bits set to 0755 on the descriptor that was checked.
common::Status checkScript(const std::string& dir, const std::string& name, const std::string& md5,
                           VerifiedScript* verified = nullptr);
// Whether `dir` may hold scripts to run: a directory owned by the agent's user that group and others
// cannot write to.
common::Status checkScriptDir(const std::string& dir);
// Fetches base+name over http:// or https:// (about 5 seconds and 16 MiB at most) into a temporary
// file in `dir`, checks it against `md5` (letter case ignored; a digest that is not valid refuses the
// download), and renames it to dir+name. Any other address, a failure or a wrong digest leaves
// dir+name as it was (a wrong digest removes it).
common::Status downloadScript(const std::string& base, const std::string& dir, const std::string& name,
                              const std::string& md5);

// Where the numeric samples of plugin runs go: the entry sets the outbox here, so that they get its
// retries and spool. Until one is set they are dropped with a log line.
using SampleSink = std::function<void(agent::sample::MetricList)>;
void SetSampleSink(SampleSink sink);

// The "sys.host.plugin.timeout" sample: 1 when the run finished and was reported, 0 when it was killed.
agent::sample::MetricValue generatePluginTimeoutPoint(double value, const PluginItem& plugin, int64_t ts);
void sendTimeoutPoint(const PluginItem& plugin);

// Run statistics keyed by ScriptName.
// `startNanos`: the run's start on the monotonic clock (std::chrono::steady_clock), in nanoseconds.
void updateLatency(const PluginItem& plugin, int64_t startNanos);
void updateFailedNum(const PluginItem& plugin);
std::map<std::string, int64_t> GetCurrentLatencyMap();  // latest run time, ms
std::map<std::string, int64_t> GetMaxLatencyMap();     // largest run time since start, ms
std::map<std::string, int64_t> GetFailedNumMap();       // failed runs since start
// The last run of each plugin by Id: when it ended (epoch seconds) and "ok" or why it failed.
struct RunOutcome {
  int64_t at = 0;
  std::string result;
};
void noteRun(const PluginItem& plugin, const std::string& result);
std::map<int64_t, RunOutcome> LastRuns();
// Numeric samples decoded from plugin output since start.
extern std::atomic<int64_t> PluginProcesNum;

// Lowercase hexadecimal MD5 of a file's content.
std::pair<std::string, common::Status> fileMD5(const std::string& path);

// Decodes script output: a JSON array of objects whose keys match the sample fields regardless of
// letter case. Returns how many list entries were decoded (also when a field had the wrong type) and
// the first error. With an error, `errorAt` (when given) receives the byte offset in `text` of what
// the error is about: the key whose value has the wrong type, an entry that is not an object, the
// place where the text stops being JSON, or the start of a document that is not a list.
std::pair<size_t, common::Status> decodeNumeric(const std::string& text, agent::sample::MetricList& out,
                                                size_t* errorAt = nullptr);
std::pair<size_t, common::Status> decodeText(const std::string& text, TextMetricList& out,
                                             size_t* errorAt = nullptr);
// The report type that script output fits: 1 (texts) when the first sample of its list carries its
// Value as a JSON text, else 0 (numbers). For a run with no plugin item to tell (`agent -plugin`).
int GuessReportType(const std::string& text);

}  // namespace agent::plugins
