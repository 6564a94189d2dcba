#include "agent/klog/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>

#include "common/clock.h"
#include "common/file.h"
#include "common/follower.h"
#include "common/numbers.h"
#include "log/logger.h"

namespace agent::klog {

void kernelLogAlarm::appendData(std::string text) {
  std::unique_lock lk(mu);
  Items.push_back(std::move(text));
}

kernelLogAlarm& KernelLogCollector() {
  static kernelLogAlarm alarm;
  return alarm;
}

void InitKernelLogCollector() { (void)KernelLogCollector(); }

namespace {

std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(' ', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Reader of the time words, with the leniencies of the usual syslog time parsers: the month
// abbreviation in any letter case, runs of blanks between fields, a blank-padded day of one or two
// digits, one- or two-digit hours, a fraction after the seconds.
class TimeText {
 public:
  explicit TimeText(std::string_view s) : s_(s) {}

  bool month(int& m) {
    static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s_.size() < 3) return false;
    for (int i = 0; i < 12; ++i) {
      bool same = true;
      for (int k = 0; k < 3 && same; ++k)
        same = std::tolower(static_cast<unsigned char>(s_[k])) == names[i][k];
      if (same) {
        m = i + 1;
        s_.remove_prefix(3);
        return true;
      }
    }
    return false;
  }
  bool blanks() {
    if (!s_.empty() && s_[0] != ' ') return false;
    while (!s_.empty() && s_[0] == ' ') s_.remove_prefix(1);
    return true;
  }
  bool literal(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool number(int& v, bool twoDigits) {
    if (s_.empty() || !isDigit(0)) return false;
    if (!isDigit(1)) {
      if (twoDigits) return false;
      v = s_[0] - '0';
      s_.remove_prefix(1);
      return true;
    }
    v = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    return true;
  }
  void fraction() {
    if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && isDigit(1)) {
      s_.remove_prefix(1);
      while (!s_.empty() && isDigit(0)) s_.remove_prefix(1);
    }
  }
  bool done() const { return s_.empty(); }

 private:
  bool isDigit(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }
  std::string_view s_;
};

int daysIn(int month) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // no year: Feb 29 is valid
  return days[month - 1];
}

const re2::RE2& uptimeStamp() {
  static const re2::RE2 re(R"(\[\d+\.\d+\])");
  return re;
}

}  // namespace

std::pair<int64_t, common::Status> formatTime(const std::string& month, const std::string& day,
                                              const std::string& clock) {
  std::string text = month + " " + day + " " + clock;
  auto fail = [&](const char* why) {
    return std::make_pair(int64_t{0}, common::Status::Error("parsing time \"" + text + "\": " + why));
  };
  TimeText t(text);
  int mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
  if (!t.month(mon)) return fail("bad month");
  if (!t.blanks() || !t.number(mday, false)) return fail("bad day");
  if (!t.blanks() || !t.number(hour, false) || !t.literal(':') || !t.number(min, true) ||
      !t.literal(':') || !t.number(sec, true))
    return fail("bad time of day");
  t.fraction();
  if (!t.done()) return fail("extra text");
  if (mday < 1 || mday > daysIn(mon)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (min > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");

  time_t now = static_cast<time_t>(common::DefaultClock().Now());
  struct tm local;
  if (!localtime_r(&now, &local)) return fail("no local time zone");
  struct tm tm {};
  tm.tm_year = local.tm_year;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  errno = 0;
  time_t when = mktime(&tm);
  if (when == static_cast<time_t>(-1) && errno != 0) return fail("time not representable");
  return {static_cast<int64_t>(when), {}};
}

std::optional<klogInfo> analysisKlogString(std::string_view line) {
  auto words = splitBlanks(line);
  if (words.size() <= 5) return std::nullopt;
  size_t s = words[1].empty() ? 1 : 0;
  std::string_view program = words[s + 4];
  if (program.substr(0, program.find(':')) != "kernel") return std::nullopt;
  auto [ts, err] = formatTime(std::string(words[0]), std::string(words[s + 1]), std::string(words[s + 2]));
  if (!err.ok()) return std::nullopt;
  size_t from = s + 5;
  if (from < words.size()) {
    re2::StringPiece w(words[from].data(), words[from].size());
    if (re2::RE2::PartialMatch(w, uptimeStamp())) ++from;
  }
  klogInfo info;
  info.timeStamp = ts;
  info.facility = "kernel";
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) info.message.push_back(' ');
    info.message.append(words[i]);
  }
  return info;
}

std::pair<bool, std::string> errorKeywordMatch(const std::string& message, const KlogConfList& rules) {
  if (rules.empty()) {
    logging::ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return {false, ""};
  }
  for (const auto& r : rules) {
    if (r->pattern && re2::RE2::PartialMatch(message, *r->pattern)) return {true, r->Name};
  }
  return {false, ""};
}

common::Status writeDateToFile(const std::string& path, const std::string& text) {
  // Readable by all, writable by the agent alone; a symbolic link in its place is not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Status::Error("open " + path + ": " + common::ErrnoText(errno));
  size_t done = 0;
  common::Status st;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = common::Status::Error("write " + path + ": " + common::ErrnoText(n < 0 ? errno : EIO));
      logging::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %s\n", st.message());
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return st;
}

common::StatusOr<int64_t> readRecordTime(const std::string& path) {
  std::string err;
  auto data = common::ReadFile(path, &err);
  if (!data || data->empty()) {
    logging::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
                    data ? "<nil>" : err);
    if (!data) return common::Status::Error(err);
    return int64_t{0};
  }
  std::string_view text(*data);
  text = text.substr(0, text.find(' '));
  int64_t v = 0;
  if (auto e = common::ParseInt64(text, v); e != common::NumErr::None) {
    auto st = common::Status::Error(common::NumErrText("strconv.ParseInt", text, e));
    logging::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %s\n", st.message());
    return st;
  }
  return v;
}

common::Status writeRecordTime(int64_t timeStamp, const std::string& path) {
  return writeDateToFile(path, std::to_string(timeStamp));
}

std::optional<klogInfo> analysisKmsgRecord(std::string_view line, int64_t bootMicros) {
  if (line.empty() || line[0] == ' ') return std::nullopt;  // continuation (key=value) line
  size_t semi = line.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view header = line.substr(0, semi);
  // prio,seq,usec,flags[,more]
  int64_t fields[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t comma = header.find(',');
    std::string_view f = header.substr(0, comma);
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), fields[i]);
    if (f.empty() || ec != std::errc() || ptr != f.data() + f.size() || fields[i] < 0) return std::nullopt;
    if (comma == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      break;
    }
    header.remove_prefix(comma + 1);
  }
  // The facility is the priority without its three level bits; 0 is the kernel's.
  if ((fields[0] >> 3) != 0) return std::nullopt;
  const int64_t usec = fields[2];
  if (bootMicros > 0 && usec > std::numeric_limits<int64_t>::max() - bootMicros) return std::nullopt;
  int64_t micros = bootMicros + usec;
  klogInfo info;
  info.timeStamp = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  info.facility = "kernel";
  info.message = std::string(line.substr(semi + 1));
  return info;
}

int64_t kmsgBootTime() {
  // Record times count on the monotonic clock from boot; realtime minus monotonic is the boot moment.
  timespec rt{}, mono{};
  clock_gettime(CLOCK_REALTIME, &rt);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return (int64_t(rt.tv_sec) - int64_t(mono.tv_sec)) * 1000000 + (int64_t(rt.tv_nsec) - int64_t(mono.tv_nsec)) / 1000;
}

namespace {

// Reads the kernel's record stream line by line until `st` asks to stop. Each read of the device
// returns one record; a plain file (as tests use) is read to its end and then watched for growth.
common::Status followKmsg(const std::string& path, std::stop_token st,
                          const std::function<void(std::string_view)>& onLine) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Status::Error("open " + path + ": " + common::ErrnoText(errno));
  std::string pending;
  std::vector<char> buf(16384);  // larger than any record, or the device refuses the read
  common::Status result;
  while (!st.stop_requested()) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        onLine(std::string_view(pending).substr(start, nl - start));
      pending.erase(0, start);
      continue;
    }
    if (n == 0) {  // a plain file at its end
      if (!common::SleepSeconds(1, st)) break;
      continue;
    }
    if (errno == EINTR || errno == EPIPE) continue;  // EPIPE: records overwritten before we read them
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    result = common::Status::Error("read " + path + ": " + common::ErrnoText(errno));
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace

namespace {
std::mutex gSourceMu;
SourceHealth& source() {
  static auto* s = new SourceHealth();  // read by HTTP handlers until the process ends
  return *s;
}
void setSource(const std::string& state, const std::string& path, const std::string& error = {}) {
  std::lock_guard lk(gSourceMu);
  source() = SourceHealth{state, path, error};
}
}  // namespace

SourceHealth KernelLogSource() {
  std::lock_guard lk(gSourceMu);
  return source();
}

void CollectKernelLog(const KlogConfCache& rules, const std::atomic<bool>& rulesLoaded,
                      const std::string& logDir, std::stop_token st, const std::string& path,
                      const std::string& kmsgPath) {
  setSource("waiting for rules", "");
  while (!rulesLoaded.load()) {
    if (!common::SleepSeconds(3, st)) return;
  }
  logging::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  const std::string record = logDir + "/" + kKernelRecordFile;
  int64_t last = readRecordTime(record).value();
  auto& alarms = KernelLogCollector();

  // One kernel line: drop it when older than the last handled one, match it, remember its time.
  auto handle = [&](const klogInfo& info, std::string_view line) {
    if (info.timeStamp < last) {
      logging::DEBUGF("[sys][CollectKernelLog] Ignore this log,%d < %d\n", info.timeStamp, last);
      return;
    }
    auto [hit, name] = errorKeywordMatch(info.message, rules.GetItems());
    if (hit) {
      logging::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", std::string(line));
      alarms.appendData(name);
    }
    last = info.timeStamp;
    auto err = writeRecordTime(last, record);
    if (!err.ok()) logging::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", err.message());
  };

  // The system log file keeps priority where it exists; hosts without a syslog daemon have only
  // the kernel's own log.
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
    setSource("following", path);
    auto status = common::FollowFile(path, st, [&](std::string_view line) {
      if (auto info = analysisKlogString(line)) handle(*info, line);
    });
    if (!status.ok()) std::printf("%s\n", status.message().c_str());
    setSource("stopped", path, status.ok() ? "" : status.message());
  } else {
    logging::INFOF("[sys][CollectKernelLog] %s does not exist, read the kernel log %s", path, kmsgPath);
    const int64_t boot = kmsgBootTime();
    setSource("following", kmsgPath);
    auto status = followKmsg(kmsgPath, st, [&](std::string_view line) {
      if (auto info = analysisKmsgRecord(line, boot)) handle(*info, line);
    });
    if (!status.ok())
      logging::ERRORF("[sys][CollectKernelLog] neither %s nor %s can be read: %s", path, kmsgPath, status.message());
    setSource("stopped", kmsgPath, status.ok() ? "" : status.message());
  }
  // The follow has ended: stay idle for the rest of the run.
  while (!st.stop_requested()) {
    if (!common::SleepSeconds(3600, st)) return;
  }
}

}  // namespace agent::klog
