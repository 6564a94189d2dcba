#include "agent/plugins/plugin.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "agent/config/config.h"
#include "agent/rpc/transfer.h"
#include "agent/host/cmdrun.h"
#include "agent/host/orphans.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/md5.h"
#include "common/random.h"
#include "log/logger.h"
#include "log/text.h"

namespace agent::plugins {

using agent::sample::MetricList;
using agent::sample::MetricValue;
using agent::host::Child;
using agent::host::CmdRunWithTimeout;
using agent::host::StartCommand;
using agent::host::StartOptions;

std::map<int64_t, std::unique_ptr<PluginScheduler>> PluginsWithScheduler;
std::atomic<int64_t> PluginProcesNum{0};

namespace {

std::shared_mutex PluginLatencyMapLocker;
std::map<std::string, int64_t> PluginLatencyMap;
std::shared_mutex PluginMaxLatencyLocker;
std::map<std::string, int64_t> PluginMaxLatencyMap;
std::shared_mutex PluginFailedLatencyLocker;
std::map<std::string, int64_t> PluginFailedLatencyMap;

// Run times are measured on the monotonic clock: a step of the wall clock during a run must not
// make it negative or hours long.
int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(',', start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Names come from the platform and are joined to the plugin directory: they must name a file
// directly inside it.
bool safeScriptName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// The plugin directory made absolute against the working directory (empty: the working directory).
std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir), ec);
  if (ec) return dir.empty() ? "./" : dir;
  std::string out = abs.lexically_normal().string();
  return out.empty() ? dir : out;
}

// The plugin directory as a prefix that file names are appended to.
std::string dirPrefix(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

bool equalHex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "http://host:port/path" into the scheme-host-port part and the path.
bool splitURL(const std::string& url, std::string& origin, std::string& path) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  size_t slash = url.find('/', scheme + 3);
  if (slash == scheme + 3) return false;
  origin = url.substr(0, slash);
  path = slash == std::string::npos ? "/" : url.substr(slash);
  return true;
}

}  // namespace

// ---- statistics ----

void updateLatency(const PluginItem& plugin, int64_t startNanos) {
  std::unique_lock cur(PluginLatencyMapLocker);
  std::unique_lock max(PluginMaxLatencyLocker);
  int64_t ms = (monoNanos() - startNanos) / 1000000;
  PluginLatencyMap[plugin.scriptname()] = ms;
  auto it = PluginMaxLatencyMap.find(plugin.scriptname());
  if (it == PluginMaxLatencyMap.end() || ms > it->second) PluginMaxLatencyMap[plugin.scriptname()] = ms;
  logging::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", plugin.scriptname(), ms);
}

void updateFailedNum(const PluginItem& plugin) {
  std::unique_lock lk(PluginFailedLatencyLocker);
  PluginFailedLatencyMap[plugin.scriptname()] += 1;
}

std::map<std::string, int64_t> GetCurrentLatencyMap() {
  std::shared_lock lk(PluginLatencyMapLocker);
  return PluginLatencyMap;
}

std::map<std::string, int64_t> GetMaxLatencyMap() {
  std::shared_lock lk(PluginMaxLatencyLocker);
  return PluginMaxLatencyMap;
}

namespace {
std::mutex gRunsMu;
std::map<int64_t, RunOutcome>& lastRuns() {
  static auto* m = new std::map<int64_t, RunOutcome>();  // read by HTTP handlers until the end
  return *m;
}
}  // namespace

void noteRun(const PluginItem& plugin, const std::string& result) {
  std::lock_guard lk(gRunsMu);
  lastRuns()[plugin.id()] = RunOutcome{common::DefaultClock().Now(), result};
}

std::map<int64_t, RunOutcome> LastRuns() {
  std::lock_guard lk(gRunsMu);
  return lastRuns();
}

std::map<std::string, int64_t> GetFailedNumMap() {
  std::shared_lock lk(PluginFailedLatencyLocker);
  return PluginFailedLatencyMap;
}

// ---- scripts ----

namespace {

// The MD5 digest of what the descriptor reads from its start, in lowercase hexadecimal; `path` only
// names it in errors.
std::pair<std::string, common::Status> fdMD5(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return {"", common::Status::Error("seek " + path + ": " + common::ErrnoText(errno))};
  common::Md5 md5;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", common::Status::Error("read " + path + ": " + common::ErrnoText(errno))};
    if (n == 0) break;
    md5.Update(buf, static_cast<size_t>(n));
  }
  return {md5.HexFinal(), {}};
}

}  // namespace

std::pair<std::string, common::Status> fileMD5(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", common::Status::Error("open " + path + ": " + common::ErrnoText(errno))};
  auto sum = fdMD5(fd, path);
  ::close(fd);
  return sum;
}

bool ValidDigest(std::string_view md5) {
  return md5.size() == 32 && std::all_of(md5.begin(), md5.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool ItemDigestsValid(const PluginItem& item) {
  const auto names = splitComma(item.scriptname());
  const auto sums = splitComma(item.scriptmd5());
  return names.size() == sums.size() && std::all_of(sums.begin(), sums.end(), [](const std::string& d) {
           return ValidDigest(d);
         });
}

namespace {

// A script larger than this is not a script: the download is cut off and fails.
constexpr size_t kMaxScriptBytes = size_t{16} << 20;


}  // namespace

common::Status downloadScript(const std::string& base, const std::string& dir, const std::string& name,
                              const std::string& md5) {
  logging::INFOF("[plugins][downloadScript] download script %s from %s", name, base);
  const std::string address = base + name;
  const std::string target = dir + name;

  auto requestError = [&](const std::string& text) {
    auto err = common::Status::Error(text);
    logging::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", address, err.message());
    return err;
  };
  // The HTTP client knows these two schemes only (and throws on any other).
  std::string origin, path;
  if (!(address.starts_with("http://") || address.starts_with("https://")) || !splitURL(address, origin, path)) {
    return requestError("Get \"" + address + "\": unsupported protocol scheme or address (want http:// or https://)");
  }
  std::unique_ptr<httplib::Client> cli;
  try {
    cli = std::make_unique<httplib::Client>(origin);
  } catch (const std::exception& e) {
    return requestError("Get \"" + address + "\": " + e.what());
  }
  if (!cli->is_valid()) return requestError("unsupported address " + address);
  // One limit for the whole request: the connection, every read, and the body as a whole.
  constexpr auto kLimit = std::chrono::seconds(5);
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  cli->set_connection_timeout(kLimit);
  cli->set_read_timeout(kLimit);
  cli->set_write_timeout(kLimit);
  cli->set_follow_location(true);
  bool expired = false, tooLarge = false;
  std::string body;
  int status = 0;
  std::optional<httplib::Result> answer;
  try {
    answer = cli->Get(
        path, httplib::Headers{},
        [&](const httplib::Response& r) {
          status = r.status;
          return true;
        },
        [&](const char* data, size_t len) {
          if (std::chrono::steady_clock::now() > deadline) {
            expired = true;
            return false;
          }
          if (status != 200) return true;
          if (len > kMaxScriptBytes - body.size()) {
            tooLarge = true;
            return false;
          }
          body.append(data, len);
          return true;
        });
  } catch (const std::exception& e) {
    return requestError("Get \"" + address + "\": " + e.what());
  }
  httplib::Result& res = *answer;
  if (!res) {
    std::string why = expired    ? "request time limit exceeded"
                      : tooLarge ? "script larger than " + std::to_string(kMaxScriptBytes) + " bytes"
                                 : httplib::to_string(res.error());
    return requestError("Get \"" + address + "\": " + why);
  }
  if (res->status != 200) {
    logging::WARNF("[plugins][downloadScript] download script %s from %s failed", name, address);
    return common::Status::Error("download script failed");
  }

  // The body lands in a temporary file beside the script and replaces it only once it is whole and
  // carries the expected digest, so a failed or refused download never leaves a runnable file.
  std::string tmp = dir + "." + name + ".download.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    auto err = common::Status::Error("open " + tmp + ": " + common::ErrnoText(errno));
    logging::WARNF("[plugins][downloadScript] create script %s failed:%s", name, err.message());
    return err;
  }
  struct TmpFile {
    const std::string& path;
    bool keep = false;
    ~TmpFile() {
      if (!keep) ::unlink(path.c_str());
    }
  } tmpFile{tmp};
  common::Status st;
  if (int e = common::WriteAll(fd, body)) st = common::Status::Error("write " + tmp + ": " + common::ErrnoText(e));
  if (::close(fd) != 0 && st.ok()) st = common::Status::Error("close " + tmp + ": " + common::ErrnoText(errno));
  if (!st.ok()) {
    logging::WARNF("[plugins][downloadScript] write script %s failed:%s", name, st.message());
    return st;
  }
  if (!ValidDigest(md5)) return common::Status::Error("no valid digest to check the script against");
  {
    auto [got, sumErr] = fileMD5(tmp);
    if (!sumErr.ok() || !equalHex(got, md5)) {
      auto bad = sumErr.ok() ? common::Status::Error("md5sum of downloaded script is " + got + ", want " + md5)
                             : sumErr;
      logging::ERRORF("[plugins][checkScript] downloaded script %s refused: %s", target, bad.message());
      // A file of that name that was there before cannot be trusted either.
      ::unlink(target.c_str());
      return bad;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    st = common::Status::Error("rename " + tmp + " " + target + ": " + common::ErrnoText(errno));
    logging::WARNF("[plugins][downloadScript] write script %s failed:%s", name, st.message());
    return st;
  }
  tmpFile.keep = true;
  return {};
}

namespace {

// Downloads the script and accepts it only when it carries the expected digest.
common::Status downloadVerified(const std::string& dir, const std::string& name, const std::string& md5) {
  return downloadScript(agent::config::Config()->Plugin.Wget, dir, name, md5);
}

}  // namespace

namespace {

// Opens a script to check it: never through a symbolic link, and only a regular file owned by the
// agent's user that group and others cannot write. `missing` when there is nothing of that name.
common::Status openOwnScript(const std::string& path, int& fd, bool& missing) {
  missing = false;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    return common::Status::Error("open " + path + ": " + common::ErrnoText(errno));
  }
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = "stat: " + common::ErrnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by uid " + std::to_string(st.st_uid) + ", not the agent's";
  } else if (st.st_mode & 022) {
    why = "writable by group or others";
  }
  if (why.empty()) return {};
  ::close(fd);
  fd = -1;
  return common::Status::Error(path + ": " + why);
}

}  // namespace

common::Status checkScriptDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return common::Status::Error("stat " + dir + ": " + common::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return common::Status::Error(dir + ": not a directory");
  if (st.st_uid != ::geteuid())
    return common::Status::Error(dir + ": owned by uid " + std::to_string(st.st_uid) + ", not the agent's");
  if (st.st_mode & 022) return common::Status::Error(dir + ": writable by group or others");
  return {};
}

common::Status checkScript(const std::string& dir, const std::string& name, const std::string& md5,
                           VerifiedScript* verified) {
  const std::string full = dir + name;
  if (!ValidDigest(md5)) return common::Status::Error("script " + name + " has no valid digest: not run");
  // At most two looks: the file found, then (when it was missing or not the expected one) the one
  // just downloaded, which must pass the same checks.
  for (int look = 0;; ++look) {
    int fd = -1;
    bool missing = false;
    auto opened = openOwnScript(full, fd, missing);
    std::string sum;
    if (opened.ok()) {
      auto [got, sumErr] = fdMD5(fd, full);
      if (!sumErr.ok()) {
        ::close(fd);
        logging::WARN("[plugins][checkScript] open script", name, "failed:", sumErr.message());
        return sumErr;
      }
      sum = got;
      logging::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", name, sum, md5);
      // A file found is compared as the digest is given, so one in capitals downloads the script
      // again each time; the download itself was accepted ignoring letter case, and is here too.
      if (look == 0 ? sum == md5 : equalHex(sum, md5)) {
        struct stat st;
        common::Status result;
        if (::fchmod(fd, 0755) != 0 || ::fstat(fd, &st) != 0) {
          result = common::Status::Error("chmod " + full + ": " + common::ErrnoText(errno));
        } else if (verified) {
          *verified = VerifiedScript{st.st_dev, st.st_ino};
        }
        ::close(fd);
        return result;
      }
      ::close(fd);
    }
    if (look > 0) {
      return opened.ok() ? common::Status::Error("md5sum of " + full + " is " + sum + ", want " + md5) : opened;
    }
    // Missing, not a file the agent may trust (a link, someone else's, writable by others), or not
    // the expected one: a verified download replaces whatever has the name.
    if (missing) {
      logging::INFOF("[plugins][checkScript] script %s not exists,download it", full);
    } else if (!opened.ok()) {
      logging::WARN("[plugins][checkScript] script", full, "refused, download it:", opened.message());
    } else {
      logging::INFOF("[plugins][checkScript] script %s md5sum is not %s,download it", full, md5);
    }
    auto err = downloadVerified(dir, name, md5);
    if (!err.ok()) {
      logging::WARNF("[plugins][checkScript] script %s download failed:%s", full, err.message());
      return err;
    }
    logging::INFOF("[plugins][checkScript] script %s download success", full);
  }
}

// ---- samples ----

MetricValue generatePluginTimeoutPoint(double value, const PluginItem& plugin, int64_t ts) {
  MetricValue m;
  m.set_metric("sys.host.plugin.timeout");
  m.set_endpoint(agent::config::Config()->Ip);
  m.set_value(value);
  m.set_timestamp(ts);
  m.set_frequency(plugin.frequency());
  m.set_tags("plugin=" + plugin.metricname());
  return m;
}

namespace {
std::mutex gSinkMu;
SampleSink gSink;

void submit(MetricList values) {
  SampleSink sink;
  {
    std::lock_guard lk(gSinkMu);
    sink = gSink;
  }
  if (!sink) {
    logging::ERRORF("[plugins][PluginRun] no outbox set, %d samples dropped", static_cast<int>(values.size()));
    return;
  }
  sink(std::move(values));
}
}  // namespace

void SetSampleSink(SampleSink sink) {
  std::lock_guard lk(gSinkMu);
  gSink = std::move(sink);
}

void sendTimeoutPoint(const PluginItem& plugin) {
  submit(MetricList{generatePluginTimeoutPoint(0, plugin, common::DefaultClock().Now())});
}

// ---- one run ----

ScriptRun RunScript(const std::string& path, std::chrono::seconds limit, int jobId) {
  StartOptions opts;
  opts.captureStdout = true;
  opts.captureStderr = true;
  opts.searchPath = false;
  opts.maxOutput = kMaxScriptOutput;
  // A run leaves nothing behind: what the script started in the background and left in its group
  // would otherwise pile up, one more every period, and outlive the plugin's removal. The group is
  // killed before the script is reaped, so that the kill cannot reach a group that took its id.
  opts.killGroupAtExit = true;
  Child child = StartCommand({path}, opts);
  auto [err, timedOut] = CmdRunWithTimeout(child, limit, jobId);
  // What left the group (setsid, a double fork) came to the agent, a subreaper, when its parent
  // ended: it goes too.
  agent::host::KillOrphans();
  return ScriptRun{std::move(err), timedOut, std::move(child.Stdout()), std::move(child.Stderr())};
}

void PluginRun(const PluginItem& plugin) {
  const int64_t start = monoNanos();
  struct LatencyOnExit {
    const PluginItem& p;
    int64_t start;
    std::string result = "ok";
    ~LatencyOnExit() {
      updateLatency(p, start);
      noteRun(p, result);
    }
  } latency{plugin, start};
  // A failed run: counted, and its reason kept as the run's result.
  auto failed = [&](std::string why) {
    updateFailedNum(plugin);
    latency.result = std::move(why);
  };

  const int jobId = static_cast<int>(common::RandInt(1000));
  auto cfg = agent::config::Config();
  auto names = splitComma(plugin.scriptname());
  auto sums = splitComma(plugin.scriptmd5());
  int64_t timeout = plugin.scripttimeout() > 0 ? plugin.scripttimeout() : 30;
  // Scripts run by their absolute path in the plugin directory: a bare name would be looked up in
  // PATH and could run a system program of the same name.
  const std::string dir = dirPrefix(absoluteDir(cfg->Plugin.Dir));
  const std::string path = dir + names[0];

  if (names.size() != sums.size()) {
    logging::WARNF("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    failed("number of scripts is not equal number of md5sum");
    return;
  }
  // Code runs only once checked against its digest: an item without one is never run.
  if (!ItemDigestsValid(plugin)) {
    logging::ERRORF("[plugins][PluginRun] refuse plugin %s: a script without a valid MD5 digest", plugin.scriptname());
    failed("a script without a valid MD5 digest");
    return;
  }
  for (const auto& n : names) {
    if (!safeScriptName(n)) {
      logging::ERRORF("[plugins][PluginRun] refuse script name \"%s\": not a file name inside the plugin dir", n);
      failed("refused script name " + n);
      return;
    }
  }
  // Only the agent's user may change what is in the directory, so what was checked is what runs.
  auto mk = common::EnsureDir(dir, 0700);
  if (mk.empty()) {
    if (auto bad = checkScriptDir(dir); !bad.ok()) mk = bad.message();
  }
  if (!mk.empty()) {
    logging::ERROR("[plugins][PluginRun] check or create plugin dir failed:", mk);
    failed("plugin dir: " + mk);
    return;
  }
  VerifiedScript first;
  for (size_t i = 0; i < names.size(); ++i) {
    VerifiedScript v;
    auto err = checkScript(dir, names[i], sums[i], &v);
    if (!err.ok()) {
      logging::WARN("[plugins][PluginRun] check script", names[i], "failed:", err.message());
      failed("check script " + names[i] + ": " + err.message());
      return;
    }
    if (i == 0) first = v;
  }
  // The path still names the file that was checked (checks of the other scripts came between).
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != first.dev || now.st_ino != first.ino) {
    logging::ERRORF("[plugins][PluginRun] refuse plugin %s: the script changed after its check", path);
    failed("the script changed after its check");
    return;
  }

  logging::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", path, jobId, timeout);
  ScriptRun run = RunScript(path, std::chrono::seconds(timeout), jobId);
  const std::string& stderrText = run.err;
  if (!run.error.ok()) {
    logging::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path, run.error.message(), jobId);
    failed("exec: " + run.error.message());
    return;
  }
  if (run.timedOut) {
    logging::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", path, jobId);
    failed("timed out after " + std::to_string(timeout) + " s, killed");
    sendTimeoutPoint(plugin);
    return;
  }
  if (!stderrText.empty()) {
    logging::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", path,
                    logging::LogText(stderrText), jobId);
  }

  const std::string& out = run.out;
  switch (plugin.reporttype()) {
    case 2:
      logging::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", path, jobId);
      return;
    case 0: {
      MetricList values;
      auto [n, decodeErr] = decodeNumeric(out, values);
      PluginProcesNum.fetch_add(static_cast<int64_t>(n));
      if (!decodeErr.ok()) {
        logging::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: %s", path,
                        decodeErr.message(), logging::LogText(out));
        failed("output: " + decodeErr.message());
        return;
      }
      int64_t now = common::DefaultClock().Now();
      for (auto& v : values) {
        v.set_metric(plugin.metricname());
        v.set_endpoint(cfg->Ip);
        v.set_timestamp(now);
        v.set_frequency(plugin.frequency());
      }
      values.push_back(generatePluginTimeoutPoint(1, plugin, now));
      submit(std::move(values));
      return;
    }
    case 1: {
      TextMetricList values;
      auto [n, decodeErr] = decodeText(out, values);
      if (!decodeErr.ok()) {
        logging::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: %s", path,
                        decodeErr.message(), logging::LogText(out));
        latency.result = "output: " + decodeErr.message();
        return;
      }
      int64_t now = common::DefaultClock().Now();
      for (auto& v : values) {
        v.set_metric(plugin.metricname());
        v.set_endpoint(cfg->Ip);
        v.set_timestamp(now);
      }
      agent::rpc::StringUpdate(values);
      return;
    }
    default:
      logging::WARNF("[plugins][PluginRun] plugin.ReportType illegal");
      latency.result = "report type " + std::to_string(plugin.reporttype()) + " unknown";
      return;
  }
}

}  // namespace agent::plugins
