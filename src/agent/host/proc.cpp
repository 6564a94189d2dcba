/*
 * Derives per-process figures from the text files and descriptor directories below a proc root.
 * The free parsers turn file contents into values, and the ProcFs methods read the matching file,
 * call the parser and convert ticks, pages or kilobytes into the unit they return. Nothing is
 * cached between calls except the tick rate and page size, so two calls for one pid see two
 * different moments, and the process may be gone by the second. Except for FdDirEntries, failure
 * is an empty optional, with a reason in err when the caller passes one.
 */
#include "agent/host/proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/host/text.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/numbers.h"

namespace agent::host {

namespace {
int64_t clockTicks() {
  // Queried once per process, at the first call; 100 stands in when sysconf gives no positive
  // value, so callers can divide by the result.
  static const int64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<int64_t>(t) : int64_t{100};
  }();
  return ticks;
}

int64_t pageSize() {
  static const int64_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<int64_t>(p) : int64_t{4096};
  }();
  return size;
}

bool parsesInt(std::string_view s, int64_t& v) { return common::ParseInt64(s, v) == common::NumErr::None; }

std::optional<std::string> lineValue(const std::string& text, std::string_view key) {
  for (auto& line : common::SplitLines(text)) {
    // Keys include their delimiter ("btime ", "MemTotal:"), so a longer word with the same
    // beginning does not match. A line that holds the key alone is passed over, and the first
    // match wins.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0)
      return std::string(TrimSpace(std::string_view(line).substr(key.size())));
  }
  return std::nullopt;
}
}  // namespace

std::optional<PidStat> ParsePidStat(const std::string& text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  // For "42 (a) b) S 1" the first '(' and the last ')' give the name "a) b". The order check keeps
  // the length in the substr below from wrapping.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  PidStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  // After ')': state(3) ppid(4) ... utime(14) stime(15) ... starttime(22), numbered from pid = 1.
  auto f = Fields(std::string_view(text).substr(close + 1));
  // Word i after the name is field i + 3, so f[11], f[12] and f[19] are fields 14, 15 and 22.
  // Twenty words are the least that make f[19] valid.
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  st.state = f[0][0];
  int64_t ut, stt, start;
  if (!parsesInt(f[11], ut) || !parsesInt(f[12], stt) || !parsesInt(f[19], start)) return std::nullopt;
  st.utime = static_cast<uint64_t>(ut);
  st.stime = static_cast<uint64_t>(stt);
  st.starttime = static_cast<uint64_t>(start);
  return st;
}

std::optional<std::string> ParseStatusName(const std::string& text) {
  for (auto& line : common::SplitLines(text)) {
    if (line.rfind("Name:", 0) == 0) {
      std::string v = line.substr(5);
      size_t b = v.find_first_not_of(" \t");
      // A Name line with nothing after it yields an empty string, which differs from the nullopt
      // for a missing line. Trailing blanks stay, since they can belong to the name.
      return b == std::string::npos ? std::string() : v.substr(b);
    }
  }
  return std::nullopt;
}

std::vector<std::string> ParseCmdline(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t pos = 0;
  while (pos < text.size()) {
    // "ls", NUL, "-l", NUL: the first pass takes "ls" and moves to 3, the second takes "-l" and
    // moves to 6, the end of the text, so the last NUL adds no empty argument. Two NULs in a row
    // do give an empty one.
    size_t nul = text.find('\0', pos);
    if (nul == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return out;
}

std::optional<int64_t> ParseBootTime(const std::string& text) {
  auto v = lineValue(text, "btime ");
  int64_t t;
  if (!v || !parsesInt(*v, t)) return std::nullopt;
  return t;
}

std::optional<uint64_t> ParseMemTotal(const std::string& text) {
  auto v = lineValue(text, "MemTotal:");
  if (!v) return std::nullopt;
  auto f = Fields(*v);
  int64_t kb;
  // The value still carries its unit, as in "16384 kB", so only the first word is parsed; 16384
  // becomes 16777216 bytes.
  if (f.empty() || !parsesInt(f[0], kb) || kb < 0) return std::nullopt;
  return static_cast<uint64_t>(kb) * 1024;
}

ProcFs::ProcFs(std::string root) : root_(std::move(root)) {}

std::string ProcFs::PidDir(pid_t pid) const { return root_ + "/" + std::to_string(pid); }

std::optional<std::vector<pid_t>> ProcFs::Pids(std::string* err) const {
  DIR* d = ::opendir(root_.c_str());
  if (!d) {
    if (err) *err = "open " + root_ + ": " + common::ErrnoText(errno);
    return std::nullopt;
  }
  std::vector<pid_t> out;
  while (dirent* e = ::readdir(d)) {
    int64_t pid;
    // IsDigits drops entries such as "self" and "..", and the upper bound keeps the cast to pid_t
    // from changing the number.
    if (IsDigits(e->d_name) && parsesInt(e->d_name, pid) && pid <= INT32_MAX) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  // readdir promises no order, so the ascending order comes from this sort.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string>> ProcFs::Cmdline(pid_t pid, std::string* err) const {
  auto text = common::ReadFile(PidDir(pid) + "/cmdline", err);
  if (!text) return std::nullopt;
  return ParseCmdline(*text);
}

std::optional<std::string> ProcFs::Name(pid_t pid, std::string* err) const {
  auto text = common::ReadFile(PidDir(pid) + "/status", err);
  if (!text) return std::nullopt;
  auto name = ParseStatusName(*text);
  if (!name && err) *err = "no Name field in " + PidDir(pid) + "/status";
  return name;
}

std::optional<PidStat> ProcFs::Stat(pid_t pid, std::string* err) const {
  auto text = common::ReadFile(PidDir(pid) + "/stat", err);
  if (!text) return std::nullopt;
  auto st = ParsePidStat(*text);
  if (!st && err) *err = "malformed " + PidDir(pid) + "/stat";
  return st;
}

std::optional<int> ProcFs::OpenFiles(pid_t pid, std::string* err) const {
  std::string dir = PidDir(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = "open " + dir + ": " + common::ErrnoText(errno);
    return std::nullopt;
  }
  int n = 0;
  char buf[4096];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Only the success of the call matters, so a target cut off at the buffer size still counts. A
    // descriptor closed since the directory was read fails here and is left out.
    if (::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf) >= 0) ++n;
  }
  ::closedir(d);
  return n;
}

int ProcFs::FdDirEntries(pid_t pid) const {
  std::string dir = PidDir(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

std::optional<int64_t> ProcFs::StartTimeMillis(pid_t pid, std::string* err) const {
  auto st = Stat(pid, err);
  if (!st) return std::nullopt;
  auto statText = common::ReadFile(root_ + "/stat", err);
  if (!statText) return std::nullopt;
  auto boot = ParseBootTime(*statText);
  if (!boot) {
    if (err) *err = "no btime in " + root_ + "/stat";
    return std::nullopt;
  }
  // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second add 2500
  // ms, whereas dividing first would give 2000.
  return *boot * 1000 + static_cast<int64_t>(st->starttime) * 1000 / clockTicks();
}

std::optional<uint64_t> ProcFs::RssBytes(pid_t pid, std::string* err) const {
  auto text = common::ReadFile(PidDir(pid) + "/statm", err);
  if (!text) return std::nullopt;
  auto f = Fields(*text);
  int64_t pages;
  // The second word of statm is the resident size in pages; 200 pages of 4096 bytes come to
  // 819200.
  if (f.size() < 2 || !parsesInt(f[1], pages) || pages < 0) {
    if (err) *err = "malformed " + PidDir(pid) + "/statm";
    return std::nullopt;
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize());
}

std::optional<float> ProcFs::MemoryPercent(pid_t pid, std::string* err) const {
  auto rss = RssBytes(pid, err);
  if (!rss) return std::nullopt;
  auto text = common::ReadFile(root_ + "/meminfo", err);
  if (!text) return std::nullopt;
  auto total = ParseMemTotal(*text);
  if (!total || *total == 0) {
    if (err) *err = "no MemTotal in " + root_ + "/meminfo";
    return std::nullopt;
  }
  return static_cast<float>(100.0 * static_cast<double>(*rss) / static_cast<double>(*total));
}

std::optional<double> ProcFs::CpuSeconds(pid_t pid, std::string* err) const {
  auto st = Stat(pid, err);
  if (!st) return std::nullopt;
  // Example: 150 user and 50 system ticks at 100 per second are 2.0 seconds.
  return static_cast<double>(st->utime + st->stime) / static_cast<double>(clockTicks());
}

std::optional<double> ProcFs::CpuPercent(pid_t pid, std::chrono::milliseconds interval, std::string* err) const {
  auto before = CpuSeconds(pid, err);
  if (!before) return std::nullopt;
  auto t0 = std::chrono::steady_clock::now();
  common::SleepFor(interval);
  // A process that ends during the pause makes this second read fail, and the caller gets nullopt,
  // not a partial figure.
  auto after = CpuSeconds(pid, err);
  if (!after) return std::nullopt;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (elapsed <= 0) return 0.0;
  // Divides by the time measured, not by the requested interval, since a pause can overrun. Half a
  // CPU second in one second gives 50; a process with several busy threads can pass 100.
  return (*after - *before) / elapsed * 100.0;
}

}  // namespace agent::host
