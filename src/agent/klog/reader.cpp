/*
 * Follows kernel messages from a system log file or from the kernel's record stream and turns rule
 * hits into entries of a process-wide alarm list. KernelLogWatch::Step drives the work: once the
 * rules are loaded it picks a source, parses lines into klogInfo and passes them to handle, which
 * drops old ones, matches the rest and stores the time of the latest in a record file. A restart
 * resumes from that time. The alarm list and the source state each have their own mutex; the watch
 * itself has none and needs one caller at a time.
 */
#include "agent/klog/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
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

// Takes the exclusive lock, so a hit waits while another thread holds the list through lock(). The
// caller must not hold it already, since a shared_mutex is not recursive.
void kernelLogAlarm::appendData(std::string text) {
  std::unique_lock lk(mu);
  Items.push_back(std::move(text));
}

// The function-local static is constructed once even when several threads make the first call
// together.
kernelLogAlarm& KernelLogCollector() {
  static kernelLogAlarm alarm;
  return alarm;
}

void InitKernelLogCollector() { (void)KernelLogCollector(); }

namespace {

// Splits at each single blank and keeps empty words: "Jan  5" gives "Jan", "" and "5". The empty
// word shows analysisKlogString a padded day, and joining words with one blank each restores the
// original spacing. The views point into `s`, which must outlive them.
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

  // Like the other readers here, consumes from the front of the view only what it accepts, and
  // leaves the text untouched when it returns false. Months count from 1.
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
  // At the end of the text this succeeds without a blank and leaves the failure to the number that
  // has to follow.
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
  // Takes at most two digits: "123" yields 12 and leaves "3" for the next check to refuse. With
  // `twoDigits` a lone digit fails, so formatTime accepts "7:05:00" but not "10:5:00".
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
  // The digits are dropped because times are kept in whole seconds. A separator without a digit
  // behind it stays, so "10:00:00." fails at done().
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

// Relies on a month from 1 to 12, which is what TimeText::month delivers.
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
  // Failures carry time 0, which is also a valid time, so callers have to look at the status
  // first.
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
  // The ranges are checked here because mktime does not refuse such values but carries them over:
  // April 31 would quietly become May 1.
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
  // A negative value makes mktime decide from the zone's rules whether daylight saving time
  // applies.
  tm.tm_isdst = -1;
  // A result of -1 is also the valid second before the epoch; only errno, cleared beforehand,
  // tells a failure apart.
  errno = 0;
  time_t when = mktime(&tm);
  if (when == static_cast<time_t>(-1) && errno != 0) return fail("time not representable");
  return {static_cast<int64_t>(when), {}};
}

// A padded day shifts the fields by one word. "Jan 15 10:00:00 host kernel: x" has "kernel:" at
// index 4, while "Jan  5 10:00:00 host kernel: x" has an empty word 1, so `s` is 1 and the program
// is at index 5. The demand for at least six words keeps both accesses in range.
std::optional<klogInfo> analysisKlogString(std::string_view line) {
  auto words = splitBlanks(line);
  if (words.size() <= 5) return std::nullopt;
  size_t s = words[1].empty() ? 1 : 0;
  std::string_view program = words[s + 4];
  if (program.substr(0, program.find(':')) != "kernel") return std::nullopt;
  auto [ts, err] = formatTime(std::string(words[0]), std::string(words[s + 1]), std::string(words[s + 2]));
  if (!err.ok()) return std::nullopt;
  // With a padded day and nothing after the program name, `from` equals the word count: the check
  // avoids reading past the end and the message stays empty. A first word holding an uptime stamp
  // such as "[12.345678]" is left out of the message.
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
  // The search is unanchored, so the pattern "oom" hits "invoked oom-killer". A message gives at
  // most one hit, even when later rules would match too.
  for (const auto& r : rules) {
    if (r->pattern && re2::RE2::PartialMatch(message, *r->pattern)) return {true, r->Name};
  }
  return {false, ""};
}

// pwrite may take only part of the text, so the loop goes on at offset `done` until everything is
// written or an error ends it.
common::Status writeDateToFile(const std::string& path, const std::string& text) {
  // Readable by all, writable by the agent alone; a symbolic link in its place is not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::Status::Error("open " + path + ": " + common::ErrnoText(errno));
  size_t done = 0;
  common::Status st;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error, because without progress the loop would not
    // end.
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
  // An empty file is logged like a failed read but gives time 0, with which handle drops no line
  // dated since the epoch.
  if (!data || data->empty()) {
    logging::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %s\n",
                    data ? "<nil>" : err);
    if (!data) return common::Status::Error(err);
    return int64_t{0};
  }
  std::string_view text(*data);
  // Only the text before the first blank is parsed; without a blank, find returns npos and the
  // whole text is kept.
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

// For "6,339,5140900,-;text" the fields are 6, 339 and 5140900. The priority 6 shifted right by
// three is 0, so the record is the kernel's; 14 would give facility 1 and be refused. With a
// `bootMicros` of 1000000 the sum is 6140900, which is second 6. The flags are not parsed.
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
    // from_chars stops at the first character that is no digit, so the pointer check is what
    // refuses "12a". Refusing negative values also means the later sum can overflow only upwards.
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
  // Rounds down on both sides of the epoch, where plain division would round negative times
  // towards zero: -1 microsecond becomes second -1, and -1000000 also gives -1.
  info.timeStamp = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  info.facility = "kernel";
  info.message = std::string(line.substr(semi + 1));
  return info;
}

// The nanosecond difference may be negative and then lowers the result: realtime 100.2 s and
// monotonic 40.5 s give 60000000 - 300000 = 59700000.
int64_t kmsgBootTime() {
  // Record times count on the monotonic clock from boot; realtime minus monotonic is the boot moment.
  timespec rt{}, mono{};
  clock_gettime(CLOCK_REALTIME, &rt);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return (int64_t(rt.tv_sec) - int64_t(mono.tv_sec)) * 1000000 + (int64_t(rt.tv_nsec) - int64_t(mono.tv_nsec)) / 1000;
}

namespace {
// Guards the object behind source(). Writers replace it as a whole and readers copy it under this
// lock, so state, path and error come from the same update.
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

// Phases only move forward: from WaitRules to File, Kmsg or Ended, and from Kmsg to Ended. The
// rules and the loaded flag are held by reference and must outlive this object.
class KernelLogWatch::Impl {
 public:
  Impl(const KlogConfCache& rules, const std::atomic<bool>& rulesLoaded, std::string logDir, std::string path,
       std::string kmsgPath)
      : rules_(rules), rulesLoaded_(rulesLoaded), logDir_(std::move(logDir)), path_(std::move(path)),
        kmsgPath_(std::move(kmsgPath)) {
    setSource("waiting for rules", "");
  }
  ~Impl() {
    if (kmsg_ >= 0) ::close(kmsg_);
  }

  common::Scheduler::Delay Step() {
    using Delay = common::Scheduler::Delay;
    switch (phase_) {
      case Phase::WaitRules:
        if (!rulesLoaded_.load()) return std::chrono::seconds(3);
        start();
        // Goes one level deep at most, because start() leaves WaitRules on each of its paths.
        return Step();
      case Phase::File:
        // A missing directory cannot notify: look again in a second.
        return file_->Step() ? common::Scheduler::kUntilWoken : Delay(std::chrono::seconds(1));
      case Phase::Kmsg:
        return readKmsg();
      case Phase::Ended:
        break;
    }
    return common::Scheduler::kEnd;
  }

  // Outside the two reading phases this is -1, which poll ignores.
  int WaitFd() const {
    if (phase_ == Phase::File) return file_->Fd();
    if (phase_ == Phase::Kmsg) return kmsg_;
    return -1;
  }

 private:
  enum class Phase { WaitRules, File, Kmsg, Ended };

  void start() {
    logging::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
    record_ = logDir_ + "/" + kKernelRecordFile;
    last_ = readRecordTime(record_).value();
    // The system log file keeps priority where it exists; hosts without a syslog daemon have only
    // the kernel's own log.
    if (::access(path_.c_str(), F_OK) == 0 || errno != ENOENT) {
      // Failures other than ENOENT, such as a denied directory, also come here, which reserves the
      // fallback for a file that is absent. The callback may capture `this` because the follower
      // is owned by this object.
      file_ = std::make_unique<common::FileFollower>(path_, [this](std::string_view line) {
        if (auto info = analysisKlogString(line)) handle(*info, line);
      });
      if (auto status = file_->Open(); !status.ok()) {
        std::printf("%s\n", status.message().c_str());
        return end(path_, status.message());
      }
      setSource("following", path_);
      phase_ = Phase::File;
      return;
    }
    logging::INFOF("[sys][CollectKernelLog] %s does not exist, read the kernel log %s", path_, kmsgPath_);
    // Taken once, so all records of this run share one base and a later change of the wall clock
    // does not reorder them.
    boot_ = kmsgBootTime();
    kmsg_ = ::open(kmsgPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (kmsg_ < 0) return kmsgFailed("open " + kmsgPath_ + ": " + common::ErrnoText(errno));
    setSource("following", kmsgPath_);
    phase_ = Phase::Kmsg;
  }

  // Reads the kernel's record stream up to what is there now. Each read of the device returns one
  // record; a plain file (as tests use) is read to its end and then looked at again every second.
  common::Scheduler::Delay readKmsg() {
    for (;;) {
      ssize_t n = ::read(kmsg_, buf_.data(), buf_.size());
      if (n > 0) {
        // A line whose newline has not arrived yet stays in `pending_` for the next read. Each
        // `line` points into that buffer, so the consumed part is erased only after the scan.
        pending_.append(buf_.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line = std::string_view(pending_).substr(start, nl - start);
          if (auto info = analysisKmsgRecord(line, boot_)) handle(*info, line);
        }
        pending_.erase(0, start);
        continue;
      }
      if (n == 0) return std::chrono::seconds(1);  // a plain file at its end
      if (errno == EINTR || errno == EPIPE) continue;  // EPIPE: records overwritten before we read them
      if (errno == EAGAIN || errno == EWOULDBLOCK) return common::Scheduler::kUntilWoken;
      kmsgFailed("read " + kmsgPath_ + ": " + common::ErrnoText(errno));
      return common::Scheduler::kEnd;
    }
  }

  void kmsgFailed(const std::string& error) {
    logging::ERRORF("[sys][CollectKernelLog] neither %s nor %s can be read: %s", path_, kmsgPath_, error);
    end(kmsgPath_, error);
  }

  // Leaves an open descriptor to the destructor; WaitFd stops offering it as soon as the phase is
  // Ended.
  void end(const std::string& path, const std::string& error) {
    setSource("stopped", path, error);
    phase_ = Phase::Ended;
  }

  // One kernel line: drop it when older than the last handled one, match it, remember its time.
  void handle(const klogInfo& info, std::string_view line) {
    // Equal times pass, since several lines can share one second: with `last_` at 100, a line of
    // second 99 is dropped and another of second 100 is handled.
    if (info.timeStamp < last_) {
      logging::DEBUGF("[sys][CollectKernelLog] Ignore this log,%d < %d\n", info.timeStamp, last_);
      return;
    }
    // The snapshot is taken for each line, so replaced rules apply from the next line on.
    auto [hit, name] = errorKeywordMatch(info.message, rules_.GetItems());
    if (hit) {
      logging::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", std::string(line));
      KernelLogCollector().appendData(name);
    }
    // Advances for lines without a hit too, and in memory even when the file cannot be written.
    last_ = info.timeStamp;
    auto err = writeRecordTime(last_, record_);
    if (!err.ok()) logging::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %s\n", err.message());
  }

  const KlogConfCache& rules_;
  const std::atomic<bool>& rulesLoaded_;
  const std::string logDir_, path_, kmsgPath_;
  Phase phase_ = Phase::WaitRules;
  std::string record_;
  int64_t last_ = 0;
  std::unique_ptr<common::FileFollower> file_;
  int kmsg_ = -1;
  int64_t boot_ = 0;
  std::string pending_;
  std::vector<char> buf_ = std::vector<char>(16384);  // larger than any record, or the device refuses the read
};

KernelLogWatch::KernelLogWatch(const KlogConfCache& rules, const std::atomic<bool>& rulesLoaded, std::string logDir,
                               std::string path, std::string kmsgPath)
    : impl_(std::make_unique<Impl>(rules, rulesLoaded, std::move(logDir), std::move(path), std::move(kmsgPath))) {}
KernelLogWatch::~KernelLogWatch() = default;
common::Scheduler::Delay KernelLogWatch::Step() { return impl_->Step(); }
int KernelLogWatch::WaitFd() const { return impl_->WaitFd(); }

// Timed delays are slept through; for kUntilWoken the thread polls the source together with an
// eventfd that a stop request writes to. With the default stop token no stop can arrive, so the
// call returns only if the eventfd cannot be created.
void CollectKernelLog(const KlogConfCache& rules, const std::atomic<bool>& rulesLoaded,
                      const std::string& logDir, std::stop_token st, const std::string& path,
                      const std::string& kmsgPath) {
  KernelLogWatch watch(rules, rulesLoaded, logDir, path, kmsgPath);
  // Stops cut the wait on the descriptor short through this one; closed after the callback is gone.
  struct WakeFd {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~WakeFd() {
      if (fd >= 0) ::close(fd);
    }
  } wakeFd;
  const int wake = wakeFd.fd;
  if (wake < 0) return;
  // Nothing reads the eventfd, so it stays readable once written: a stop landing between the
  // loop's check and poll still ends the wait at once.
  std::stop_callback onStop(st, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  while (!st.stop_requested()) {
    auto delay = watch.Step();
    if (delay == common::Scheduler::kEnd) break;
    if (delay == common::Scheduler::kUntilWoken) {
      // The returned events are not inspected, because the loop condition notices a stop and Step
      // finds out itself whether there is data.
      pollfd p[2] = {{wake, POLLIN, 0}, {watch.WaitFd(), POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (!common::SleepFor(delay, st)) return;
  }
  // The follow has ended: stay idle for the rest of the run.
  while (!st.stop_requested()) {
    if (!common::SleepSeconds(3600, st)) return;
  }
}

}  // namespace agent::klog
