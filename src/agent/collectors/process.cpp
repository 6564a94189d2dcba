/*
 * Reports on watched processes and ports and on the host's process count. The Update functions
 * measure CPU use into a table keyed by pid, and ProcessMetricsSafe later reads it, so a process
 * has no CPU sample until a sampler has measured it. For each watched name a cached history
 * remembers the pids seen; when too many new ones turn up, the name goes to sleep and its samples
 * carry a placeholder pid. The watch lists, the CPU table and the history cache are shared state,
 * each behind its own mutex. Port checks parse a single socket listing per pass.
 */
#include "agent/collectors/process.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "agent/catalog/metric.h"
#include "agent/host/cmdrun.h"
#include "agent/host/shell.h"
#include "agent/host/text.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/numbers.h"
#include "log/logger.h"

namespace agent::collectors {

using namespace std::chrono_literals;

namespace {

constexpr auto kThreadsLifetime = std::chrono::seconds(3600);
constexpr auto kThreadsSweep = std::chrono::seconds(7200);
constexpr auto kHistoryLifetime = std::chrono::seconds(28800);
constexpr auto kHistorySweep = std::chrono::seconds(86400);
// More new process ids than this while awake puts a name to sleep.
constexpr int kNewThreadThreshold = 5;
// The placeholder tag stays this long after the last asleep pass.
constexpr int64_t kPlaceholderSeconds = 180;

std::mutex gWatchMu;
std::vector<std::string> gProcessTask;
std::vector<uint32_t> gPorts;

// Guards the pointer only; ProcessDataMap releases it before the caller uses the cache.
std::mutex gDataMapMu;
std::unique_ptr<ProcessDataCache> gProcessDataMap;

const host::ProcFs& hostProc() {
  static const host::ProcFs proc("/proc");
  return proc;
}

// One fixed tag, such as process=web,pid=-1, stands in for all pids of a name whose processes keep
// changing.
std::string placeholderTag(const std::string& name) { return fmt::sprintf("process=%s,pid=%d", name, -1); }

}  // namespace

// Returns a copy, so a collector can loop over the names without holding the lock while
// SetProcessTask replaces them.
std::vector<std::string> ProcessTask() {
  std::lock_guard lk(gWatchMu);
  return gProcessTask;
}
void SetProcessTask(std::vector<std::string> names) {
  std::lock_guard lk(gWatchMu);
  gProcessTask = std::move(names);
}
std::vector<uint32_t> Ports() {
  std::lock_guard lk(gWatchMu);
  return gPorts;
}
void SetPorts(std::vector<uint32_t> ports) {
  std::lock_guard lk(gWatchMu);
  gPorts = std::move(ports);
}

// ---- CPU table ----

void ProcessCPUTable::Add(int32_t pid, double percent) {
  // A later figure overwrites the earlier one. Entries of ended processes stay until Clear, so a
  // reader may get a value from an earlier pass.
  std::unique_lock lk(GProcessCPUMapLocker);
  m_[pid] = percent;
}

std::optional<double> ProcessCPUTable::Get(int32_t pid) const {
  std::shared_lock lk(GProcessCPUMapLocker);
  auto it = m_.find(pid);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void ProcessCPUTable::Clear() {
  std::unique_lock lk(GProcessCPUMapLocker);
  m_.clear();
}

ProcessCPUTable& GProcessCPUMap() {
  static ProcessCPUTable table;
  return table;
}

void addProcessStat(int32_t pid, double percent) { GProcessCPUMap().Add(pid, percent); }

// A pid that was never measured is an error and not 0 percent, so the collector leaves out the CPU
// sample instead of reporting an idle process.
std::pair<double, common::Status> getProcessStat(int32_t pid) {
  auto v = GProcessCPUMap().Get(pid);
  if (!v) {
    logging::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return {0, common::Status::Error("[getProcessStat] GProcessCPUMap no this pid")};
  }
  return {*v, {}};
}

// Returns 0 for a missing process and for a failed measurement, so callers cannot tell these from
// an idle process.
double GetPIDCPUPercent(int32_t pid) {
  const auto& proc = hostProc();
  if (pid <= 0 || !common::IsExist(proc.PidDir(pid))) {
    logging::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %s \n", std::string("process does not exist"));
    return 0;
  }
  std::string err;
  auto pct = proc.CpuPercent(pid, 1s, &err);
  if (!pct) {
    logging::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %s \n", err);
    return 0;
  }
  return *pct;
}

std::pair<uint64_t, common::Status> GetMemUsage(int32_t pid) {
  std::string err;
  auto rss = hostProc().RssBytes(pid, &err);
  if (!rss) return {0, common::Status::Error(err)};
  // Bytes to whole MiB, rounded down: 5767168 bytes (5.5 MiB) give 5.
  return {*rss >> 20, {}};
}

// ---- history ----

void ProcHistoryWithName::setProcRecord(int& stable, int32_t pid) {
  // Records one matched pid and sets the tag for its samples. Awake, the tag names this pid;
  // asleep, it keeps the placeholder set by getProcRecordByName.
  if (status) Tag = fmt::sprintf("process=%s,pid=%d", Name, pid);
  std::string key = std::to_string(pid);
  if (!newCreate) {
    // Must be asked before Set below, or every pid would look known. Awake, unknown pids count
    // toward falling asleep; asleep, known pids count toward recovery. A record in its first pass
    // has nothing to compare with and counts neither.
    bool known = ThreadsMap->Contains(key);
    if (status && !known) ++newThreadNum;
    if (!status && known) ++stable;
  }
  ThreadsMap->Set(key, 0);
  // Also applies after waking: with sleepTime 1000 the placeholder is used up to second 1179, and
  // real pids return at 1180.
  if (common::DefaultClock().Now() - sleepTime < kPlaceholderSeconds) Tag = placeholderTag(Name);
}

ProcessDataCache& ProcessDataMap() {
  std::lock_guard lk(gDataMapMu);
  if (!gProcessDataMap) gProcessDataMap = std::make_unique<ProcessDataCache>(kHistoryLifetime, kHistorySweep);
  return *gProcessDataMap;
}

// Destroys the previous cache with its histories, so no reference obtained from ProcessDataMap may
// still be in use.
void MakeProcessDataMap() {
  std::lock_guard lk(gDataMapMu);
  gProcessDataMap = std::make_unique<ProcessDataCache>(kHistoryLifetime, kHistorySweep);
}

// A cached record is shared, so changes made here stay in the cache. A new one is not stored here:
// ProcessMetricsSafe does that after a pass with matches, so a name without processes starts
// afresh each time.
std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const std::string& name) {
  if (auto found = ProcessDataMap().Get(name)) {
    auto h = *found;
    if (h->newCreate) h->newCreate = false;
    // The count adds up over passes until recovery resets it: 5 new pids keep the name awake, the
    // 6th puts it to sleep at the next pass. While asleep the count stays above the threshold, so
    // each pass renews sleepTime.
    if (h->newThreadNum > kNewThreadThreshold) {
      h->Tag = placeholderTag(name);
      h->status = false;
      h->sleepTime = common::DefaultClock().Now();
      logging::INFOF("[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as -1, name: %s\n",
                     kNewThreadThreshold, name);
    }
    return h;
  }
  auto h = std::make_shared<ProcHistoryWithName>();
  h->Name = name;
  h->Tag = fmt::sprintf("process=%s", name);
  h->ThreadsMap = std::make_shared<ThreadsCache>(kThreadsLifetime, kThreadsSweep);
  return h;
}

std::optional<std::vector<pid_t>> getInfoByProcName(const std::string& name, const std::vector<pid_t>& pids,
                                                    const host::ProcFs& proc, std::string* err) {
  // A process matches when the name occurs anywhere in its own name or in one of its arguments, so
  // "web" also finds "webhook". Pids come back once each, in the order given.
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    std::string e;
    auto args = proc.Cmdline(pid, &e);
    std::optional<std::string> procName;
    if (args) procName = proc.Name(pid, &e);
    if (!args || !procName) {
      // Ended since the listing: it cannot be one of this pass's matches.
      if (!common::IsExist(proc.PidDir(pid))) continue;
      // The process still exists but could not be read, so the list would be incomplete; the whole
      // lookup fails instead.
      if (err) *err = e;
      return std::nullopt;
    }
    bool match = procName->find(name) != std::string::npos;
    for (size_t i = 0; !match && i < args->size(); ++i) match = (*args)[i].find(name) != std::string::npos;
    if (match) out.push_back(pid);
  }
  return out;
}

std::vector<std::string> getProcessBytes(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    if (line.find(name) != std::string_view::npos) out.emplace_back(line);
    // Without a final newline this steps past the end of the text, which ends the loop.
    pos = end + 1;
  }
  return out;
}

std::vector<int32_t> psPidsForName(const std::string& psOut, const std::string& name) {
  std::vector<int32_t> out;
  // The PID column is found by the header's name: procps' "ps aux" has USER first, busybox's ps
  // (which reads "aux" as nothing) starts with PID, and a numeric user would read as a pid.
  auto header = host::Fields(psOut.substr(0, psOut.find('\n')));
  auto at = std::find(header.begin(), header.end(), "PID");
  if (at == header.end()) {
    static std::once_flag said;
    std::call_once(said, [] {
      logging::WARN("[funcs][ProcessMetrics] ps output has no PID column, watched processes get no cpu samples");
    });
    return out;
  }
  const size_t pidCol = static_cast<size_t>(at - header.begin());
  // The first term makes f[pidCol] valid. With 11 header columns and PID second, the result is
  // max(2, 4) = 4; with three columns and PID first, it is 3.
  const size_t minWords = std::max(pidCol + 1, std::min<size_t>(4, header.size()));
  for (const auto& line : getProcessBytes(psOut, name)) {
    auto f = host::Fields(line);
    if (f.size() < minWords) continue;
    int64_t pid;
    common::NumErr e = common::ParseInt64(f[pidCol], pid);
    if (e != common::NumErr::None || pid < INT32_MIN || pid > INT32_MAX) {
      // The number parsed but does not fit a pid; the cast below would turn 4294967297 into 1.
      // Range is set so that the log names the cause.
      if (e == common::NumErr::None) e = common::NumErr::Range;
      logging::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", common::NumErrText("strconv.Atoi", f[pidCol], e));
      continue;
    }
    out.push_back(static_cast<int32_t>(pid));
  }
  return out;
}

// ---- collectors ----

sample::MetricList ProcessMetricsSafe() { return ProcessMetricsSafe(hostProc(), ProcessTask()); }

sample::MetricList ProcessMetricsSafe(const host::ProcFs& proc, const std::vector<std::string>& names) {
  sample::MetricList out;
  if (names.empty()) return out;  // nothing watched: no need to list the processes
  std::string err;
  auto pids = proc.Pids(&err);
  if (!pids) {
    logging::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", err);
    return out;
  }
  auto collectFailed = [](const char* what, const std::string& e) {
    logging::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, e);
  };
  for (const auto& name : names) {
    if (name.empty()) continue;
    // Fetched before any sample is built, because this call may put the name to sleep and change
    // its tag.
    auto h = getProcRecordByName(name);
    auto matches = getInfoByProcName(name, *pids, proc);
    // The state is unknown, so not even an alive sample of 0 goes out.
    if (!matches) continue;
    if (matches->empty()) {
      // The tag is whatever the record carries: process=web for one just created, otherwise the
      // tag left by the last pass with matches.
      out.push_back(sample::GaugeValue(catalog::ProcAlive.Name, 0, {h->Tag}));
      logging::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", name);
      continue;
    }
    out.push_back(sample::GaugeValue(catalog::ProcAlive.Name, 1, {h->Tag}));
    int stable = 0, handled = 0;
    for (pid_t pid : *matches) {
      // Has to come before the tags are built, since it rewrites h->Tag for each pid.
      h->setProcRecord(stable, pid);
      const std::vector<std::string> tags{h->Tag};
      std::string e;
      if (auto n = proc.OpenFiles(pid, &e))
        out.push_back(sample::GaugeValue(catalog::ProcOpenFile.Name, *n, tags));
      else
        collectFailed("process open file", e);
      // The start time is cut to whole seconds before the subtraction: now 5000 and a start of
      // 4000900 ms give 1000 seconds. If one figure cannot be read, only its own sample is
      // missing.
      if (auto start = proc.StartTimeMillis(pid, &e))
        out.push_back(sample::GaugeValue(catalog::ProcETime.Name,
                                 static_cast<double>(common::DefaultClock().Now() - *start / 1000), tags));
      else
        collectFailed("process execute time", e);
      auto [cpu, cpuErr] = getProcessStat(pid);
      if (cpuErr.ok())
        out.push_back(sample::GaugeValue(catalog::ProcCpuUsage.Name, cpu, tags));
      else
        collectFailed("process cpu usage", cpuErr.message());
      if (auto mem = proc.MemoryPercent(pid, &e))
        out.push_back(sample::GaugeValue(catalog::ProcMemUsage.Name, *mem, tags));
      else
        collectFailed("sys.host.process.memory.usage", e);
      if (auto rss = proc.RssBytes(pid, &e))
        out.push_back(sample::GaugeValue(catalog::ProcMemRss.Name, static_cast<double>(*rss), tags));
      else
        collectFailed("sys.host.process.rss", e);
      out.push_back(sample::GaugeValue(catalog::ProcAlive.Name, 1, tags));
      ++handled;
    }
    // Waking must also reset newThreadNum, or getProcRecordByName would put the name back to sleep
    // at the next pass. sleepTime stays, so the placeholder tag runs out its time.
    if (h->isRecoveryProcState(handled, stable)) {
      h->status = true;
      h->newThreadNum = 0;
      logging::INFOF("[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc num %d, sleep %d\n",
                     name, stable, h->sleepTime);
    }
    // Puts a new record into the cache, so that the next pass can compare its pids with these.
    ProcessDataMap().Set(name, h);
  }
  return out;
}

sample::MetricList PortMetrics() {
  sample::MetricList out;
  auto ports = Ports();
  if (ports.empty()) return out;
  // One listing answers every watched port of the pass.
  static const std::vector<std::string> argv{"ss", "-tlnua"};
  const std::string cmd = "ss -tlnua";
  auto r = host::RunCommand(argv, 5s, host::RandJobId());
  if (r.timedOut) logging::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", cmd);
  // After a failed run no samples go out, since zeros would report every watched port as dead.
  if (!r.status.ok()) {
    logging::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, r.status.message());
    return out;
  }
  // A listing cut short would report listening ports as dead: nothing is known this pass.
  if (r.timedOut) return out;
  for (uint32_t port : ports) {
    // Several matching lines, for instance one per address, still give a single 1.
    int n = host::CountPortLines(r.out, port);
    out.push_back(sample::GaugeValue("sys.host.port.alive", n == 0 ? 0 : 1, {fmt::sprintf("port=%d", port)}));
  }
  return out;
}

sample::MetricList ProcessPercent() { return ProcessPercent(hostProc()); }

sample::MetricList ProcessPercent(const host::ProcFs& proc) {
  host::ProcessThreadCount c;
  auto st = host::ProcessPercentThread(c, proc);
  if (!st.ok()) {
    logging::ERROR("[funcs][ProcessPercent] get process percent failed:", st.message());
    return {};
  }
  return {sample::GaugeValue(catalog::ProcCountUsedPercent.Name, c.UsedPercent),
          sample::GaugeValue(catalog::ProcTotalCount.Name, static_cast<double>(c.Count))};
}

// Succeeds only when exactly one process matches; with several there is no telling which one to
// measure.
std::pair<std::string, common::Status> getPid() {
  auto pids = host::FindProcessesByCmdline(kAgentUpdateMark);
  if (pids.empty()) return {"", common::Status::Error("process not exist")};
  if (pids.size() > 1) return {"", common::Status::Error("multiple process")};
  return {std::to_string(pids[0]), {}};
}

void UpdateProcessStat() {
  double self = GetPIDCPUPercent(static_cast<int32_t>(::getpid()));
  // Stored before the lookup below, so the agent's own figure is kept even when the other process
  // is not found. Negative results are stored as 0.
  addProcessStat(static_cast<int32_t>(::getpid()), self < 0 ? 0 : self);
  auto [pidText, err] = getPid();
  if (!err.ok()) return;
  auto pid = static_cast<int32_t>(common::ParseInt64OrZero(pidText));
  addProcessStat(pid, GetPIDCPUPercent(pid));
}

void UpdateCommonProcessStat() {
  auto names = ProcessTask();
  // Nothing is watched: the process listing would be thrown away unread.
  if (names.empty()) return;
  // One listing serves all names. A process that ends before it is measured gets 0 in the table,
  // as GetPIDCPUPercent returns that on failure.
  auto r = host::getCmdOutBytes(std::vector<std::string>{"ps", "aux"});
  if (!r.err.ok()) return;
  for (const auto& name : names)
    for (int32_t pid : psPidsForName(r.out, name)) addProcessStat(pid, GetPIDCPUPercent(pid));
}

}  // namespace agent::collectors
