// Loading the configuration file into the record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/config/complete.h"
#include "agent/config/config.h"
#include "agent/config/internal.h"
#include "common/file.h"
#include "common/json_read.h"
#include "log/logger.h"

namespace agent::config {

bool readWholeFile(const std::string& path, std::string& out, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + common::ErrnoTextLower(errno);
    return false;
  }
  // Cleared after the open succeeds, so a path that cannot be opened leaves the caller's text as
  // it was.
  out.clear();
  char buf[65536];
  for (;;) {
    // A read may return less than the buffer holds, so the loop goes on until 0 marks the end of
    // the file. An interrupted read (EINTR) matches none of the branches and is simply tried
    // again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The message is built before the close, which could change errno.
      err = "read " + path + ": " + common::ErrnoTextLower(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

namespace {

using Json = nlohmann::ordered_json;  // document order decides among case-insensitive duplicates

void readList(const Json& o, BlackWhiteList& l, common::JsonErr& err) {
  l.whiteListSet = common::ReadStringList(o, "whitelist", l.WhiteList, err);
  l.blacklistSet = common::ReadStringList(o, "blacklist", l.Blacklist, err);
}

bool readBlackWhite(const Json& o, std::string_view key, BlackWhiteList& l, common::JsonErr& err) {
  // Callers store the result in the `present` flag of the list, so an absent list can be told from
  // an empty one.
  return common::ReadRecord(o, key, "BlackWhiteList", "config.BlackWhiteList", err,
                            [&](const Json& v) { readList(v, l, err); });
}

void readRoot(const Json& root, GlobalConfig& c, common::JsonErr& err) {
  using namespace common;
  ReadString(root, "ip", c.Ip, err);
  ReadString(root, "zk", c.Zk, err);
  c.Plugin.present = ReadRecord(root, "plugin", "PluginConfig", "config.PluginConfig", err, [&](const Json& o) {
    ReadString(o, "dir", c.Plugin.Dir, err);
    ReadString(o, "wget", c.Plugin.Wget, err);
  });
  c.Heartbeat.present =
      ReadRecord(root, "heartbeat", "HeartbeatConfig", "config.HeartbeatConfig", err, [&](const Json& o) {
        auto& h = c.Heartbeat;
        ReadString(o, "addr", h.Addr, err);
        ReadString(o, "ns", h.Ns, err);
        ReadBool(o, "enabled", h.Enabled, err);
        ReadInt64(o, "interval", h.Interval, err);
        ReadInt64(o, "timeout", h.Timeout, err);
        ReadInt64(o, "alive_interval", h.AliveInterval, err);
      });
  c.Transfer.present =
      ReadRecord(root, "transfer", "TransferConfig", "config.TransferConfig", err, [&](const Json& o) {
        auto& t = c.Transfer;
        ReadString(o, "addr", t.Addr, err);
        ReadString(o, "ns", t.Ns, err);
        ReadString(o, "gray", t.Gray, err);
        ReadBool(o, "enabled", t.Enabled, err);
        ReadInt64(o, "interval", t.Interval, err);
        ReadInt64(o, "timeout", t.Timeout, err);
        ReadInt64(o, "conn_max_age", t.ConnMaxAge, err);
        ReadString(o, "token", t.Token, err);
      });
  c.Interval.present =
      ReadRecord(root, "interval", "IntervalConfig", "config.IntervalConfig", err, [&](const Json& o) {
        auto& i = c.Interval;
        ReadInt64(o, "cpu", i.Cpu, err);
        ReadInt64(o, "net", i.Net, err);
        ReadInt64(o, "mem", i.Mem, err);
        ReadInt64(o, "load", i.Load, err);
        ReadInt64(o, "diskio", i.DiskIo, err);
        ReadInt64(o, "agent", i.Agent, err);
      });
  c.Log.present = ReadRecord(root, "log", "LogConfig", "config.LogConfig", err, [&](const Json& o) {
    auto& l = c.Log;
    ReadString(o, "logdir", l.Logdir, err);
    ReadString(o, "logprefix", l.Logprefix, err);
    ReadString(o, "logsuffix", l.Logsuffix, err);
    ReadInt64(o, "logsize", l.Logsize, err, "int64");
    ReadInt64(o, "logtotalsize", l.Logtotalsize, err, "int64");
    ReadString(o, "loglevel", l.Loglevel, err);
    ReadInt64(o, "logretention", l.Logretention, err);
  });
  c.Limit.present = ReadRecord(root, "limit", "LimitConfig", "config.LimitConfig", err, [&](const Json& o) {
    ReadDouble(o, "cpu", c.Limit.Cpu, err);
    ReadInt32(o, "memory", c.Limit.Memory, err);
  });
  c.Collector.present =
      ReadRecord(root, "collector", "CollectorConfig", "config.CollectorConfig", err, [&](const Json& o) {
        auto& col = c.Collector;
        col.ifacePrefixSet = ReadStringList(o, "ifaceprefix", col.IfacePrefix, err);
        col.DiskStats.present =
            ReadRecord(o, "diskstats", "DiskStatsConfig", "config.DiskStatsConfig", err, [&](const Json& d) {
              col.DiskStats.DeviceName.present = readBlackWhite(d, "deviceName", col.DiskStats.DeviceName, err);
            });
        col.FileSys.present =
            ReadRecord(o, "filesys", "FileSysConfig", "config.FileSysConfig", err, [&](const Json& f) {
              auto& fs = col.FileSys;
              fs.FileSystem.present = readBlackWhite(f, "fileSystem", fs.FileSystem, err);
              fs.MountDevice.present = readBlackWhite(f, "mountDevice", fs.MountDevice, err);
              fs.MountPoint.present = readBlackWhite(f, "mountPoint", fs.MountPoint, err);
            });
      });
  c.Http.present = ReadRecord(root, "http", "HttpConfig", "config.HttpConfig", err, [&](const Json& o) {
    ReadBool(o, "enabled", c.Http.Enabled, err);
    ReadInt64(o, "listen_port", c.Http.ListenPort, err);
    ReadInt64(o, "max_body", c.Http.MaxBody, err);
    ReadInt64(o, "body_budget", c.Http.BodyBudget, err);
  });
  c.Package.present =
      ReadRecord(root, "package", "PackageConfig", "config.PackageConfig", err, [&](const Json& o) {
        ReadInt64(o, "size", c.Package.Size, err);
        ReadInt64(o, "frequency", c.Package.Frequency, err);
        ReadInt64(o, "queuelen", c.Package.Queuelen, err);
      });
  c.Resender.present =
      ReadRecord(root, "resend", "ResenderConfig", "config.ResenderConfig", err, [&](const Json& o) {
        auto& r = c.Resender;
        ReadBool(o, "enabled", r.Enabled, err);
        ReadInt64(o, "splittime", r.Splittime, err);
        ReadInt64(o, "retentiontime", r.Retentiontime, err);
        ReadString(o, "datadir", r.Datadir, err);
        ReadString(o, "datadirgray", r.Datadirgray, err);
        ReadInt64(o, "maxsize", r.Maxsize, err);
      });
  c.Klog.present = ReadRecord(root, "klog", "KlogConfig", "config.KlogConfig", err, [&](const Json& o) {
    ReadString(o, "messages", c.Klog.Messages, err);
    ReadString(o, "kmsg", c.Klog.Kmsg, err);
  });
}

// Go's path cleaning: collapses separators, drops "." and resolves ".." lexically.
std::string cleanPath(const std::string& path) {
  // Whether the path starts at the root decides what becomes of a ".." that has nothing left to
  // cancel.
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Doubled, leading and trailing slashes show up here as empty parts.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a ".." kept from a relative path.
      // So "../../x" stays as it is, while "a/b/../c" becomes "a/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // A relative path whose parts all cancel, such as "a/..", becomes "."; a rooted one is left with
  // "/". The result is therefore never empty, which DefaultConfigPath relies on when it looks at
  // the first character.
  return out.empty() ? "." : out;
}

std::string dirOf(const std::string& path) {
  // The slash is kept for the cleaning, so "/agent" gives "/" and not an empty text. A name
  // without a slash gives ".".
  size_t slash = path.rfind('/');
  return cleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

}  // namespace

std::string ParseConfig(const std::string& text, GlobalConfig& out) {
  common::JsonErr err;
  Json doc;
  if (!common::ParseJson(text, doc, err)) return err.Text();
  // Decoding fills a local record that is moved out after the error test, so a bad document leaves
  // the caller's record unchanged.
  GlobalConfig cfg;
  common::DecodeRecord(doc, "GlobalConfig", "config.GlobalConfig", err,
                       [&](const Json& root) { readRoot(root, cfg, err); });
  if (!err.ok()) return err.Text();
  out = std::move(cfg);
  return "";
}

namespace {

// Guards gWarnings, which a successful TryLoadConfig replaces and LoadWarnings copies.
std::mutex gWarningsMu;
std::vector<std::string> gWarnings;  // of the last successful load

// Adds the warning and puts the default in place, for example "[WARN][config][LoadConfig]
// transfer.timeout is not set: using 5 s". String calls must name the type: T would otherwise be
// deduced both as std::string and from a character pointer, which does not compile.
template <class T>
void fallBack(T& value, const T& fallback, const char* key, const std::string& unit,
              std::vector<std::string>& warnings) {
  warnings.push_back(std::string("[WARN][config][LoadConfig] ") + key + " is not set: using " +
                     fmt::format("{}", fallback) + unit);
  value = fallback;
}

}  // namespace

std::string CompleteConfig(GlobalConfig& c, std::vector<std::string>& warnings) {
  // A file needs a way to the transfer service before it may collect: without one every sample is
  // spooled and nothing ever arrives.
  if (c.Transfer.Enabled && c.Transfer.Addr.empty()) {
    // Reached when transfer is enabled without a direct address. The service is then looked up
    // through ZooKeeper, which takes both the server list and the node. These refusals come before
    // the defaults, so a refused file adds no warnings.
    if (c.Zk.empty())
      return "zk is not set: set zk to the ZooKeeper servers (host:port,...) or transfer.addr to the transfer "
             "service (host:port)";
    if (c.Transfer.Ns.empty())
      return "transfer.ns is not set: set transfer.ns to the ZooKeeper node of the transfer service";
  }
  // Values whose zero makes the agent deliver nothing (a 0 s deadline, a queue without room, spool
  // files deleted as they are written) or lose its own logs: the shipped file's values stand in.
  if (c.Transfer.Timeout < 1) fallBack<int64_t>(c.Transfer.Timeout, kDefaultCallTimeout, "transfer.timeout", " s", warnings);
  // Below 1 covers an absent key, which reads as 0, and negative values: -3 also becomes 5. The
  // default is applied whether or not the heartbeat is enabled.
  if (c.Heartbeat.Timeout < 1)
    fallBack<int64_t>(c.Heartbeat.Timeout, kDefaultCallTimeout, "heartbeat.timeout", " s", warnings);
  if (c.Package.Queuelen < 1) fallBack<int64_t>(c.Package.Queuelen, kDefaultQueuelen, "package.queuelen", "", warnings);
  if (c.Package.Size < 1) fallBack<int64_t>(c.Package.Size, kDefaultPackageSize, "package.size", "", warnings);
  if (c.Package.Frequency < 1)
    fallBack<int64_t>(c.Package.Frequency, kDefaultPackageFrequency, "package.frequency", " s", warnings);
  if (c.Resender.Splittime < 1)
    fallBack<int64_t>(c.Resender.Splittime, kDefaultSplittime, "resend.splittime", " s", warnings);
  if (c.Resender.Retentiontime < 1)
    fallBack<int64_t>(c.Resender.Retentiontime, kDefaultRetentiontime, "resend.retentiontime", " s", warnings);
  // For texts, empty is what counts as unset; a directory that is given is not checked here.
  if (c.Resender.Datadir.empty())
    fallBack<std::string>(c.Resender.Datadir, kDefaultDatadir, "resend.datadir", "", warnings);
  if (c.Resender.Datadirgray.empty())
    fallBack<std::string>(c.Resender.Datadirgray, kDefaultDatadirgray, "resend.datadirgray", "", warnings);
  if (c.Log.Logdir.empty()) fallBack<std::string>(c.Log.Logdir, kDefaultLogdir, "log.logdir", "", warnings);
  // The cleaner leaves files without the prefix alone, and keeps logtotalsize / logsize rotated
  // files: without these every log is kept for ever, or every rotated one deleted at once.
  if (c.Log.Logprefix.empty())
    fallBack<std::string>(c.Log.Logprefix, kDefaultLogprefix, "log.logprefix", "", warnings);
  if (c.Log.Logtotalsize < 1)
    fallBack<int64_t>(c.Log.Logtotalsize, kDefaultLogtotalsize, "log.logtotalsize", " MiB", warnings);
  return "";
}

void LogLoadWarnings() {
  // The lines carry their level for standard error; the log writes its own.
  static constexpr std::string_view kLevel = "[WARN]";
  // Works on the copy from LoadWarnings, so gWarningsMu is not held while the log is written.
  for (const auto& w : LoadWarnings()) {
    std::string_view text(w);
    // "[WARN][config][LoadConfig] ..." is logged as "[config][LoadConfig] ...". A line without the
    // prefix goes through whole.
    if (text.substr(0, kLevel.size()) == kLevel) text.remove_prefix(kLevel.size());
    logging::WARN(std::string(text));
  }
}

std::vector<std::string> LoadWarnings() {
  std::lock_guard lk(gWarningsMu);
  return gWarnings;
}

namespace {

// The loader's steps up to the new record; `remember` stores the path as ConfigFile once the file is
// found, as a load does.
std::string loadFile(const std::string& cfg, bool remember, GlobalConfig& out, std::vector<std::string>& warnings) {
  if (cfg.empty()) return "[ERROR][config][LoadConfig] use -c to specify configuration file";
  struct stat st;
  // Any failure of stat gives this message, a missing permission on a parent directory included. A
  // directory passes here and is refused later, when reading it fails.
  if (::stat(cfg.c_str(), &st) != 0) {
    return "[ERROR][config][LoadConfig] config file: " + cfg +
           " is not existent. maybe you need `mv cfg.example.json cfg.json`";
  }
  // Stored before the file is read and parsed, so after a failed TryLoadConfig the path already
  // names this file and a later Reload tries it again.
  if (remember) setConfigFile(cfg);
  std::string text, err;
  if (!readWholeFile(cfg, text, err)) {
    return "[ERROR][config][LoadConfig] read config file: " + cfg + " fail: " + err;
  }
  err = ParseConfig(text, out);
  if (!err.empty()) return "[ERROR][config][LoadConfig] parse config file: " + cfg + " fail: " + err;
  // Runs on the parsed record and changes it in place. After an error the record may be
  // incomplete, and the callers discard it.
  err = CompleteConfig(out, warnings);
  if (!err.empty()) return "[ERROR][config][LoadConfig] config file: " + cfg + ": " + err;
  return "";
}

}  // namespace

std::string CheckConfig(const std::string& cfg, std::vector<std::string>* warnings) {
  GlobalConfig scratch;
  std::vector<std::string> found;
  // Passing false leaves ConfigFile alone, and the scratch record is dropped on return. When an
  // error comes back the list is empty, because defaults are applied after the last possible
  // refusal.
  std::string err = loadFile(cfg, false, scratch, found);
  if (warnings) *warnings = std::move(found);
  return err;
}

std::string CheckConfig(const std::string& cfg) { return CheckConfig(cfg, nullptr); }

std::string TryLoadConfig(const std::string& cfg, bool flag) {
  // The new record is built aside, so readers of Config() keep the old one until SetConfig swaps
  // it.
  auto next = std::make_shared<GlobalConfig>();
  std::vector<std::string> warnings;
  std::string err = loadFile(cfg, true, *next, warnings);
  // Leaving here keeps both the current record and the warnings of the last good load.
  if (!err.empty()) return err;
  // Standard error reaches the journal. The agent's log gets them from main once it exists, and
  // from Reload; writing to it here would create a default log before the configured one.
  // Quiet loads (upload mode) stay quiet.
  if (flag) {
    for (const auto& w : warnings) STDERR_LOG(w);
  }
  {
    std::lock_guard lk(gWarningsMu);
    // Replaces the list instead of adding to it, so a key corrected in the file no longer warns
    // after a reload.
    gWarnings = warnings;
  }
  // Has to happen before SetConfig, after which the record is shared as const. If no address has
  // been resolved yet, the `ip` from the file stays, even when empty.
  if (!HasDottedQuad(next->Ip)) {
    std::string resolved = resolvedIp();
    if (!resolved.empty()) next->Ip = resolved;
  }
  // The pointer is moved away here, so changes to the new record belong above this line.
  SetConfig(std::move(next));
  if (flag) STDERR_LOG("[INFO][config][LoadConfig] read config file: " + cfg + " success");
  return "";
}

std::string Reload() {
  // The route and the signal may reload at once: one after the other, so that the logger always
  // ends up on the settings of the record that is current.
  static std::mutex mu;
  std::lock_guard lk(mu);
  // A bad edit must not take the daemon down: the running configuration and logger stay.
  std::string err = TryLoadConfig(ConfigFile(), true);
  if (!err.empty()) {
    logging::ERRORF("[http][router] reload config failed: %s", err);
    return err;
  }
  // Read after the load, so this is the new record. Holding the pointer keeps its texts alive
  // until InitLogger returns, even if another load swaps the record meanwhile.
  auto cfg = Config();
  // The warnings and the line below go to the logger as it was before the new settings; InitLogger
  // comes after them.
  LogLoadWarnings();
  logging::INFO("[http][router] reload config,set the loglevel to", cfg->Log.Loglevel);
  logging::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize,
                      cfg->Log.Loglevel);
  return "";
}

void LoadConfig(const std::string& cfg, bool flag) {
  std::string err = TryLoadConfig(cfg, flag);
  // TryLoadConfig returns its message instead of exiting, so ending the process is decided here
  // alone, and Reload can survive the same error.
  if (!err.empty()) STDERR_FATAL(err, 1);
}

bool HasDottedQuad(const std::string& text) {
  // Compiled on the first call and reused. The pattern checks digits, not ranges, so numbers above
  // 255 match too.
  static const RE2 kPattern("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  return RE2::PartialMatch(text, kPattern);
}

std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd) {
  // The inner call drops the program name, the outer one its directory: "/opt/agent/bin/agent"
  // becomes "/opt/agent/bin", then "/opt/agent", and the result is "/opt/agent/etc/cfg.json".
  std::string dir = dirOf(dirOf(argv0));
  if (dir[0] != '/') {
    if (cwd.empty()) return "etc/cfg.json";
    // A relative start is resolved against the working directory: "./bin/agent" from "/srv" leaves
    // ".", which gives "/srv" and then "/srv/etc/cfg.json".
    dir = cleanPath(cwd + "/" + dir);
  }
  return dir + "/etc/cfg.json";
}

}  // namespace agent::config
