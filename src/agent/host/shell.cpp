#include "agent/host/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include "agent/host/cmdrun.h"
#include "agent/host/text.h"
#include "common/file.h"
#include "common/numbers.h"
#include "log/logger.h"

namespace agent::host {

using namespace std::chrono_literals;

namespace {

// Joins with single blanks and no quoting, for log lines and for the search in
// FindProcessesByCmdline; the result does not show where an argument containing blanks begins or
// ends.
std::string joinWords(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out.push_back(' ');
    out += argv[i];
  }
  return out;
}

// The timeout is tested before the status, so a killed run gets the timeout error whatever its
// status says. Output captured before a failure is dropped. `text` serves the log only; `argv` is
// what runs.
CmdOut runForOutput(const std::vector<std::string>& argv, const std::string& text, std::chrono::milliseconds limit) {
  auto r = RunCommand(argv, limit, RandJobId());
  if (r.timedOut) {
    logging::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", text);
    return {"", common::Status::Error("[sys][getCmdOutBytes] exec cmd timeout, killed.")};
  }
  if (!r.status.ok()) {
    logging::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", text, r.status.message());
    return {"", common::Status::Error("[sys][getCmdOutBytes] exec cmd failed, error.")};
  }
  return {std::move(r.out), {}};
}

}  // namespace

CmdOut getCmdOutBytes(const std::string& cmdline) { return runForOutput({"sh", "-c", cmdline}, cmdline, 3s); }

CmdOut getCmdOutBytes(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return runForOutput(argv, joinWords(argv), limit);
}

// ---- sockets ----

SocketSummary ParseSocketStates(const std::string& ssOutput) {
  // These three keys also act as the filter: the loop only raises counts already in the map, so a
  // row in another state, such as LISTEN, is passed over.
  SocketSummary out{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  auto lines = common::SplitLines(ssOutput);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = Fields(lines[i]);
    if (f.empty()) continue;
    auto it = out.find(f[0]);
    if (it != out.end()) it->second += 1;
  }
  return out;
}

common::Status SocketStatSummary(SocketSummary& out) {
  static const std::vector<std::string> argv{"ss", "-tan"};
  const std::string text = joinWords(argv);
  auto r = RunCommand(argv, 3s, RandJobId());
  if (r.timedOut) logging::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", text);
  if (!r.status.ok()) {
    logging::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", text, r.status.message());
    return r.status;
  }
  // A killed run counted nothing for sure: zeros (or partial counts) would pass for real ones.
  if (r.timedOut) return common::Status::Error("[sys][SocketStatSummary] exec cmd timeout, killed.");
  out = ParseSocketStates(r.out);
  return {};
}

int CountPortLines(const std::string& ssOutput, uint32_t port) {
  const std::string suffix = ":" + std::to_string(port);
  int n = 0;
  for (auto& line : common::SplitLines(ssOutput)) {
    auto f = Fields(line);
    if (f.empty()) continue;
    // The last word is the peer address, so the one before it is the local address. A line of one
    // word is compared by that word.
    const std::string& w = f.size() >= 2 ? f[f.size() - 2] : f[0];
    if (w.size() >= suffix.size() && w.compare(w.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  return n;
}

// ---- top ----

std::vector<TopRowText> ParseTopRows(const std::string& topOutput, size_t maxLines, std::string* unreadable) {
  std::vector<TopRowText> rows;
  auto lines = common::SplitLines(topOutput);
  if (lines.size() > maxLines) lines.resize(maxLines);
  // Columns are found by the header's names: busybox's top puts PPID before USER and has no %MEM,
  // and a toprc can change procps' fields.
  size_t at = 0;
  std::vector<std::string> header;
  for (; at < lines.size(); ++at) {
    auto f = Fields(lines[at]);
    if (std::find(f.begin(), f.end(), "PID") != f.end() && std::find(f.begin(), f.end(), "USER") != f.end()) {
      header = std::move(f);
      break;
    }
  }
  if (header.empty()) return rows;
  size_t col[5];
  const char* names[5] = {"PID", "USER", "%CPU", "%MEM", "COMMAND"};
  for (int i = 0; i < 5; ++i) {
    auto it = std::find(header.begin(), header.end(), names[i]);
    if (it == header.end()) {
      if (unreadable) *unreadable = std::string("no ") + names[i] + " column";
      return rows;
    }
    col[i] = static_cast<size_t>(it - header.begin());
  }
  // A command name may hold blanks: only a last COMMAND column can be read by word.
  if (col[4] != header.size() - 1) {
    if (unreadable) *unreadable = "COMMAND is not the last column";
    return rows;
  }
  for (size_t i = at + 1; i < lines.size() && rows.size() < 5; ++i) {
    auto f = Fields(lines[i]);
    if (f.size() < header.size() || f[col[4]] == "top") continue;
    rows.push_back({f[col[0]], f[col[1]], f[col[2]], f[col[3]], f[col[4]]});
  }
  return rows;
}

common::Status Top(std::vector<TopUsage>& rows, const ProcFs& proc) {
  static const std::vector<std::string> argv{"top", "-bn1"};
  const std::string text = joinWords(argv);
  rows.clear();
  auto r = RunCommand(argv, 5s, RandJobId());
  if (r.timedOut) logging::ERRORF("[sys][Top] exec cmd:%s timeout, killed", text);
  if (!r.status.ok()) {
    logging::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", text, r.status.message());
    return r.status;
  }
  std::string unreadable;
  auto parsed = ParseTopRows(r.out, 20, &unreadable);
  if (!unreadable.empty()) {
    // Another top (busybox's has no %MEM): nothing is sent rather than numbers from the wrong
    // columns, and it is said once per kind of output, not on every pass.
    static std::mutex mu;
    static std::set<std::string> said;
    std::lock_guard lk(mu);
    if (said.insert(unreadable).second)
      logging::WARNF("[sys][Top] cannot read the columns of %s (%s), top processes are not sent", text, unreadable);
  }
  for (auto& row : parsed) {
    // The pid is checked before it names anything under /proc.
    double cpu = 0, mem = 0;
    int64_t pidNum = 0;
    if (!IsDigits(row.pid) || common::ParseInt64(row.pid, pidNum) != common::NumErr::None || pidNum <= 0 || pidNum > INT32_MAX) {
      logging::ERROR("[sys][top] strconv.ParseFloat failed:",
                     "strconv.ParseFloat: parsing \"" + row.pid + "\": invalid syntax");
      continue;
    }
    double file = proc.FdDirEntries(static_cast<pid_t>(pidNum));
    const std::string* bad = &row.cpu;
    common::NumErr e = common::ParseFloat(row.cpu, cpu);
    if (e == common::NumErr::None) {
      bad = &row.mem;
      e = common::ParseFloat(row.mem, mem);
    }
    if (e != common::NumErr::None) {
      logging::ERROR("[sys][top] strconv.ParseFloat failed:", common::NumErrText("strconv.ParseFloat", *bad, e));
      continue;
    }
    TopUsage u;
    u.Pid = static_cast<uint32_t>(pidNum);
    u.Process = postProcessName(u.Pid, row.command, proc);
    u.User = row.user;
    u.Cpu = cpu;
    u.Mem = mem;
    u.File = file;
    rows.push_back(std::move(u));
  }
  return {};
}

std::string postProcessName(uint32_t pid, const std::string& name, const ProcFs& proc) {
  // Only a name ending in "+" costs a file read. If the process is gone or its status has no
  // usable Name line, the shortened name is returned unchanged.
  if (name.empty() || name.back() != '+') return name;
  auto text = common::ReadFile(proc.PidDir(static_cast<pid_t>(pid)) + "/status");
  if (!text) return name;
  // Second word of every line mentioning "Name:", newlines dropped.
  std::string full;
  for (auto& line : common::SplitLines(*text)) {
    if (line.find("Name:") == std::string::npos) continue;
    auto f = Fields(line);
    if (f.size() >= 2) full += f[1];
  }
  return full.empty() ? name : full;
}

// ---- limit files ----

const common::Status& LimitUnable() {
  // Built on first use and kept until the program ends, so the returned reference stays valid for
  // callers.
  static const common::Status s = common::Status::Error("/etc/security/limits.conf is commented, limit unable");
  return s;
}

WordsResult getSysOpenFileStat(const std::string& path, int mode) {
  WordsResult r;
  // Checked before the file is opened, so an unknown mode gives its error whether or not the path
  // exists.
  if (mode != 0 && mode != 1) {
    r.err = common::Status::Error("bad mode");
    return r;
  }
  std::string err;
  auto text = common::ReadFile(path, &err);
  if (!text) {
    r.err = common::Status::Error(err);
    return r;
  }
  auto lines = common::SplitLines(*text);
  if (mode == 0) {
    if (lines.empty()) {
      r.err = common::Status::Error("bad mode");
      return r;
    }
    r.words = Fields(lines[0]);
    return r;
  }
  for (auto& line : lines) {
    auto f = Fields(line);
    // The exact match on four words keeps commented lines out: "#* hard nofile 65535" starts with
    // "#*", and "# * hard nofile 65535" has five words. The first matching line wins.
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") {
      r.words = std::move(f);
      return r;
    }
  }
  r.err = LimitUnable();
  r.limitUnable = true;
  return r;
}

// ---- tasks ----

common::Status ProcessPercentThread(ProcessThreadCount& out, const ProcFs& proc) {
  std::string err;
  auto pidMax = common::ToTrimString(proc.Root() + "/sys/kernel/pid_max", &err);
  if (!pidMax) return common::Status::Error(err);
  std::string root = proc.Root() + "/";
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    logging::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return common::Status::Error("open " + root + ": " + common::ErrnoText(errno));
  }
  // Holds task ids as text; an id met twice during the walk, for example one reused meanwhile,
  // counts once.
  std::unordered_set<std::string> tasks;
  while (dirent* e = ::readdir(d)) {
    // Only process directories start with a digit, which leaves out entries such as "self" and
    // "sys".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string taskDir = root + e->d_name + "/task";
    DIR* t = ::opendir(taskDir.c_str());
    // The process ended between the two listings: it has no tasks left to count.
    if (!t) continue;
    while (dirent* te = ::readdir(t))
      if (te->d_name[0] >= '0' && te->d_name[0] <= '9') tasks.insert(te->d_name);
    ::closedir(t);
  }
  ::closedir(d);
  out.Count = static_cast<int64_t>(tasks.size());
  double max = common::ParseFloatOrZero(*pidMax);
  // With a pid limit of 32768, 8192 tasks give 25 percent.
  out.UsedPercent = static_cast<double>(out.Count) * 100 / max;
  return {};
}

// ---- files ----

namespace {
// Identifies a file across file systems: inode numbers are unique only within one device, so both
// parts are compared. The ordering exists for std::set.
struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator<(const DevIno& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Adds up the sizes of everything below an open directory, not the directory's own. It takes over
// `dirFd`: closedir closes it, or the explicit close when fdopendir fails, so the caller must not
// close it. Entries that cannot be examined or opened are left out without an error. `seen` is
// shared by the whole recursion, so hard links in different directories are still recognised.
uint64_t treeSize(int dirFd, std::set<DevIno>& seen) {
  uint64_t total = 0;
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return 0;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only files with several links enter the set, which keeps it small. Directories are exempt
    // because their link count commonly exceeds 1 without a second name.
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    total += static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the directory has been replaced by a symbolic link since
      // fstatat looked at it.
      int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) total += treeSize(fd, seen);
    }
  }
  ::closedir(d);
  return total;
}
}  // namespace

std::optional<uint64_t> DirApparentSize(const std::string& path, std::string* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (err) *err = "lstat " + path + ": " + common::ErrnoText(errno);
    return std::nullopt;
  }
  // The starting path's own size is counted here because treeSize covers only what lies below: a
  // 4096-byte directory holding one 10-byte file gives 4106.
  uint64_t total = static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return total;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = "open " + path + ": " + common::ErrnoText(errno);
    return std::nullopt;
  }
  std::set<DevIno> seen;
  return total + treeSize(fd, seen);
}

std::vector<pid_t> FindProcessesByCmdline(const std::string& pattern, const ProcFs& proc) {
  std::vector<pid_t> out;
  auto pids = proc.Pids();
  if (!pids) return out;
  pid_t self = ::getpid();
  for (pid_t pid : *pids) {
    // The agent's own arguments may contain the pattern, for instance as an option value.
    if (pid == self) continue;
    auto args = proc.Cmdline(pid);
    if (!args) continue;
    std::string line;
    // Kernel threads have an empty command line, so their name is searched instead.
    if (args->empty()) {
      auto name = proc.Name(pid);
      if (!name) continue;
      line = *name;
    } else {
      line = joinWords(*args);
    }
    if (line.find(pattern) != std::string::npos) out.push_back(pid);
  }
  return out;
}

}  // namespace agent::host
