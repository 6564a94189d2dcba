// The configuration record: one JSON file, loaded at start and on reload, swapped as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent::config {

// Every section is held by value so that readers of an absent section see zero values and never
// crash; `present` remembers whether the file had the section (the configuration route shows an
// absent one as null).
struct PluginConfig {
  bool present = false;
  std::string Dir;
  std::string Wget;
};

struct HeartbeatConfig {
  bool present = false;
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
};

struct TransferConfig {
  bool present = false;
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t ConnMaxAge = 0;  // seconds a pooled transfer connection lives; below 1: 300 (ConnMaxAgeSeconds)
  // Not in the historic file layout: the transfer token (default "4719305862"); never logged or shown.
  std::string Token;
};

struct IntervalConfig {
  bool present = false;
  int64_t Cpu = 0;
  int64_t Net = 0;
  int64_t Mem = 0;
  int64_t Load = 0;
  int64_t DiskIo = 0;
  int64_t Agent = 0;
};

struct LogConfig {
  bool present = false;
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;
  int64_t Logtotalsize = 0;
  std::string Loglevel;
  int64_t Logretention = 0;
};

struct LimitConfig {
  bool present = false;
  double Cpu = 0;
  int32_t Memory = 0;
};

struct BlackWhiteList {
  bool present = false;
  std::vector<std::string> WhiteList;
  std::vector<std::string> Blacklist;
  // The file wrote the list (possibly `[]`), rather than leaving it out or writing null.
  bool whiteListSet = false;
  bool blacklistSet = false;
};

struct DiskStatsConfig {
  bool present = false;
  BlackWhiteList DeviceName;
};

struct FileSysConfig {
  bool present = false;
  BlackWhiteList FileSystem;
  BlackWhiteList MountDevice;
  BlackWhiteList MountPoint;
};

struct CollectorConfig {
  bool present = false;
  std::vector<std::string> IfacePrefix;
  bool ifacePrefixSet = false;  // written in the file as a list, possibly `[]`
  DiskStatsConfig DiskStats;
  FileSysConfig FileSys;
};

struct HttpConfig {
  bool present = false;
  bool Enabled = false;
  int64_t ListenPort = 0;
  int64_t MaxBody = 0;  // MiB; below 1: 8 (see MaxBodyBytes)
  int64_t BodyBudget = 0;  // MiB; below 1: 32 (see BodyBudgetBytes)
};

struct PackageConfig {
  bool present = false;
  int64_t Size = 0;
  int64_t Frequency = 0;
  int64_t Queuelen = 0;
};

inline constexpr int64_t kDefaultSpoolMaxsize = 1024;

struct ResenderConfig {
  bool present = false;
  bool Enabled = false;
  int64_t Splittime = 0;
  int64_t Retentiontime = 0;
  std::string Datadir;
  std::string Datadirgray;
  // Not in the historic file layout: MiB a spool directory may hold; 0 or below, no limit. The one
  // key with a default of its own (absent means 1024), so that an unattended outage cannot fill
  // the disk.
  int64_t Maxsize = kDefaultSpoolMaxsize;
};

// Not in the historic file layout: where the kernel-log watch reads (empty: the system defaults,
// /var/log/messages and /dev/kmsg).
struct KlogConfig {
  bool present = false;
  std::string Messages;
  std::string Kmsg;
};

struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  LimitConfig Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResenderConfig Resender;
  KlogConfig Klog;
};

inline constexpr const char* kDefaultTransferToken = "4719305862";

// The current record. Readers take the reference at each use; a reference kept across a reload sees
// the old record. Never null after the first load (before it, an all-zero record).
std::shared_ptr<const GlobalConfig> Config();

// Replaces the record as a whole.
void SetConfig(std::shared_ptr<const GlobalConfig> cfg);

// Changes single fields: copies the current record, applies `change`, swaps the copy in. Used for
// the agent's address, the written-back fallbacks and the two run-time setters of the HTTP API.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change);

// The path last passed to LoadConfig.
std::string ConfigFile();

// Parses the JSON text into a record. Returns the parse error text on failure (empty on success).
std::string ParseConfig(const std::string& text, GlobalConfig& out);

// Loads the file and swaps the record in; prints the messages and ends the process with status 1 on
// any error. With `flag` on, writes the success line.
void LoadConfig(const std::string& cfg, bool flag);

// Loads and checks the file exactly as LoadConfig does, without changing any process state (the
// record and ConfigFile stay). Returns LoadConfig's message, empty when the file would load.
std::string CheckConfig(const std::string& cfg);

// Like LoadConfig but returns the message LoadConfig would print (empty on success) instead of
// ending the process, and keeps the current record on failure: the reload route uses it so that a
// bad file never kills the daemon. On success an `ip` without a dotted quad is replaced by the
// address InitLocalIp resolved earlier, if any, so that a reload does not leave samples without an
// endpoint.
std::string TryLoadConfig(const std::string& cfg, bool flag);

// Re-reads ConfigFile() and restarts the logger with the new log settings; on failure logs the
// loader's message and keeps the running configuration and logger. Returns that message (empty on
// success). The reload route and the hang-up signal both go through here.
std::string Reload();

// The largest request body the HTTP API reads, in bytes: `http.max_body` MiB, 8 MiB below 1.
uint64_t MaxBodyBytes(const GlobalConfig& c);

// The memory request bodies being read and decoded may hold at once, across every listener, in
// bytes: `http.body_budget` MiB, 32 MiB below 1.
uint64_t BodyBudgetBytes(const GlobalConfig& c);

// How long a pooled transfer connection lives before the next call draws an instance afresh:
// `transfer.conn_max_age` seconds, 300 below 1.
int64_t ConnMaxAgeSeconds(const GlobalConfig& c);

// The transfer token: `transfer.token`, or the default when unset.
std::string TransferToken();

// Whether the text contains a dotted quad anywhere ("[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}",
// unanchored): such an `ip` is used as it stands, anything else is resolved.
bool HasDottedQuad(const std::string& text);

// The default configuration path for a program started as `argv0` from the working directory `cwd`:
// the parent of argv0's directory, made absolute, plus "/etc/cfg.json" ("etc/cfg.json" when `cwd`
// is empty, i.e. the working directory is unknown).
std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd);

}  // namespace agent::config
