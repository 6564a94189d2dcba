/*
 * Formats leveled messages into dated lines and appends them to rotating files through one writer
 * thread. A message passes through Write to the current process-wide logger, is formatted on the
 * caller's thread and queued in the sink; run() takes the queue in batches, picks the file for
 * each line and writes in blocks. The sink's mu_ guards queue, counters and flags, while the
 * descriptor, write buffer and cached file name belong to the writer thread once it runs.
 * Replacement and stop are serialized by gInitMu, and a retired logger is freed only after its
 * readers have left. A line handler, when set, receives the messages instead of a logger.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/file.h"
#include "common/thread_name.h"

namespace logging {

// Indexed directly by Level, so the order must follow the enum; LevelNone prints as nothing.
const char* const levels[7] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

namespace {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

// localtime_r fills a caller-owned struct, so logging threads and the writer can convert times at
// once.
struct tm localTm(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// Whole seconds and the microseconds within the second.
std::pair<int64_t, int64_t> splitMicros(std::chrono::system_clock::time_point now) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  int64_t sec = us / 1000000;
  int64_t rem = us % 1000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, sec 0 and rem -1 become sec -1 and rem 999999.
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  return {sec, rem};
}

std::string datePart(std::chrono::system_clock::time_point now) {
  auto tm = localTm(splitMicros(now).first);
  // tm_year counts from 1900 and tm_mon from 0: 124, 0, 31 gives 20240131. The padding keeps the
  // date at the eight digits ParseIdx expects.
  return fmt::sprintf("%d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string normalizeDir(std::string dir) {
  if (dir.empty()) return ".";
  // Drops one trailing slash, since LogName adds its own: "log/" becomes "log". The size test
  // keeps the root "/" from becoming empty.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int idx,
                    std::chrono::system_clock::time_point now) {
  return dir + "/" + prefix + datePart(now) + std::to_string(idx) + suffix;
}

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix, int idx) {
  return LogName(dir, prefix, suffix, idx, systemNow());
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix,
                           std::chrono::system_clock::time_point now) {
  return dir + "/" + prefix + datePart(now);
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix) {
  return TodayLogPrefix(dir, prefix, systemNow());
}

common::Status ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int* idx) {
  std::string rest = filename;
  if (!dir.empty()) {
    if (filename.find(dir) == std::string::npos) return common::Status::Error("invalid log filename");
    // The extra 1 drops the separator after the directory; a name no longer than dir leaves an
    // empty rest, which then fails to match.
    rest = filename.size() > dir.size() ? filename.substr(dir.size() + 1) : std::string();
  }
  // Eight digits are taken as the date and whatever precedes the suffix as the index. With prefix
  // "app" and suffix ".log", "app2024013112.log" captures "12".
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix);
  std::string captured;
  if (!re.ok() || !RE2::PartialMatch(rest, re, &captured)) {
    return common::Status::Error("parse idx failed: invalid format");
  }
  int v = 0;
  auto [p, ec] = std::from_chars(captured.data(), captured.data() + captured.size(), v);
  // The whole capture must be a number that fits an int: an empty capture, trailing characters or
  // an overflow is an error, and *idx then keeps its old value.
  if (captured.empty() || ec != std::errc() || p != captured.data() + captured.size()) {
    return common::Status::Error("parse idx failed: invalid index \"" + captured + "\"");
  }
  *idx = v;
  return {};
}

std::string FormatLine(std::string_view prefix, int level, std::string_view msg,
                       std::chrono::system_clock::time_point now) {
  // The date and time to the second change once a second; keep them per thread.
  struct HeaderCache {
    int64_t sec = INT64_MIN;
    char text[48];
    size_t len = 0;
  };
  thread_local HeaderCache cache;
  auto [sec, usec] = splitMicros(now);
  // Only the first line of a new second on this thread pays for the local time conversion;
  // INT64_MIN in a fresh cache forces the first fill.
  if (sec != cache.sec) {
    auto tm = localTm(sec);
    int n = std::snprintf(cache.text, sizeof cache.text, "[%d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.len = n > 0 ? static_cast<size_t>(n) : 0;
    cache.sec = sec;
  }
  char us[24];
  auto r = std::to_chars(us, us + sizeof us, usec);
  // A level outside 0 to 6 prints no name instead of reading past the table.
  std::string_view name = (level >= 0 && level < 7) ? levels[level] : "";
  std::string line;
  // The 2 is for "] " and the 1 for a line feed, so the appends below need no further allocation.
  line.reserve(prefix.size() + cache.len + (r.ptr - us) + 2 + name.size() + msg.size() + 1);
  line.append(prefix);
  line.append(cache.text, cache.len);
  line.append(us, r.ptr);
  line.append("] ");
  line.append(name);
  line.append(msg);
  if (!msg.empty() && msg.back() != '\n') line.push_back('\n');
  return line;
}

// ---- RotateLogger ----

RotateLogger::RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int idx,
                           NowFunc now)
    : dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      size_(size),
      now_(now ? now : systemNow),
      idx_(idx) {}

RotateLogger::~RotateLogger() {
  Close();
  // run() closes the file and sets logf_ to -1 when it ends, so this closes the descriptor of a
  // sink whose task was never started.
  if (logf_ >= 0) ::close(logf_);
}

// Atomic because other threads may ask while the writer task rotates.
int RotateLogger::Idx() const { return idx_.load(std::memory_order_relaxed); }

int RotateLogger::FullWaiters() const {
  std::lock_guard lk(mu_);
  return fullWaiters_;
}

int RotateLogger::OpenLogf(common::Status* err) { return openAt(now_(), err); }

int RotateLogger::openAt(std::chrono::system_clock::time_point at, common::Status* err) {
  // Done before every open, so a log directory deleted while running comes back at the next
  // switch.
  std::string e = common::EnsureDir(dir_);
  if (!e.empty()) {
    if (err) *err = common::Status::Error(e);
    return -1;
  }
  std::string name = LogName(dir_, prefix_, suffix_, Idx(), at);
  // Not writable by group or others, and never through a symbolic link planted in the log directory.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    // err may be null: switchTo passes none and goes by the -1 alone.
    if (err) *err = common::Status::Error("open " + name + ": " + common::ErrnoText(errno));
    return -1;
  }
  return fd;
}

void RotateLogger::SetLogf(int fd) {
  // Buffered lines were meant for the previous file, so they are written before its descriptor is
  // closed.
  flushPending();
  if (logf_ >= 0) ::close(logf_);
  logf_ = fd;
}

void RotateLogger::Start() {
  std::lock_guard lk(mu_);
  // Does nothing when the task already runs or the sink has finished, so there is at most one
  // writer.
  if (task_.joinable() || done_) return;
  task_ = std::thread([this] {
    common::SetThreadName("log");
    run();
  });
}

bool RotateLogger::Output(const std::string&, int level, int, std::string line) {
  if (level < level_.load(std::memory_order_relaxed)) return true;  // below the level: dropped
  // Offer does not test the level, so callers that go to it directly must have done so themselves.
  return Offer(std::move(line), now_());
}

bool RotateLogger::Offer(std::string line, std::chrono::system_clock::time_point at) {
  bool wake;
  {
    std::unique_lock lk(mu_);
    if (queue_.size() >= kQueueCapacity && !closed_) {
      ++fullWaiters_;
      // Close also ends this wait; the test of closed_ below then refuses the line instead of
      // queueing it behind a finished writer.
      notFull_.wait(lk, [&] { return queue_.size() < kQueueCapacity || closed_; });
      --fullWaiters_;
    }
    if (closed_) return false;
    // The single writer sleeps on an empty queue or while paused. A line added to a non-empty
    // queue therefore needs no signal: the writer is already awake, has been signalled, or will be
    // woken by Resume.
    wake = queue_.empty();
    queue_.push_back(Entry{at, std::move(line)});
    ++offered_;
  }
  if (wake) notEmpty_.notify_one();
  return true;
}

void RotateLogger::Flush() {
  std::unique_lock lk(mu_);
  // Only lines offered up to this point count, so a steady stream from other threads cannot hold
  // the caller here.
  uint64_t target = offered_;
  // written_ is tested first; done_ covers a finished sink. The last condition returns at once for
  // a sink never started, while closed_ keeps the caller waiting during Close, which has moved
  // task_ away but is not finished.
  drained_.wait(lk, [&] { return written_ >= target || done_ || (!task_.joinable() && !closed_); });
}

void RotateLogger::Close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    if (closed_ && !task_.joinable()) return;
    closed_ = true;
    // Moving the thread out under the lock lets exactly one caller join it. The join must happen
    // without mu_, because run() needs that lock to finish.
    t = std::move(task_);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  if (t.joinable()) {
    t.join();
  } else {
    // Never started: whatever was offered is written here.
    std::vector<Entry> rest;
    {
      std::lock_guard lk(mu_);
      rest.swap(queue_);
    }
    for (auto& l : rest) processLine(l);
    flushPending();
    std::lock_guard lk(mu_);
    written_ = offered_;
    done_ = true;
  }
  drained_.notify_all();
}

bool RotateLogger::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void RotateLogger::Pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
}

void RotateLogger::Resume() {
  {
    std::lock_guard lk(mu_);
    paused_ = false;
  }
  // Needed because Offer signals only on an empty queue, and lines may have piled up during the
  // pause.
  notEmpty_.notify_one();
}

void RotateLogger::run() {
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // closed_ outranks paused_, so closing a paused sink still writes its queue.
      notEmpty_.wait(lk, [&] { return closed_ || (!paused_ && !queue_.empty()); });
      if (queue_.empty()) break;  // closed and nothing left
      // Takes the whole queue in one swap, keeping the lock short and handing the emptied batch
      // back as the new queue with its capacity. All the room becomes free at once, hence
      // notify_all for the waiters.
      batch.swap(queue_);
      if (fullWaiters_ > 0) notFull_.notify_all();
    }
    for (auto& l : batch) processLine(l);
    flushPending();
    {
      // Counted only after flushPending has handed the batch to write(), which is what lets Flush
      // rely on written_.
      std::lock_guard lk(mu_);
      written_ += batch.size();
    }
    drained_.notify_all();
    batch.clear();
  }
  flushPending();
  if (logf_ >= 0) {
    ::close(logf_);
    logf_ = -1;
  }
  {
    std::lock_guard lk(mu_);
    done_ = true;
    std::vector<Entry>().swap(queue_);
  }
  drained_.notify_all();
}

const std::string& RotateLogger::currentName(std::chrono::system_clock::time_point now) {
  int64_t sec = splitMicros(now).first;
  int idx = Idx();
  // Rebuilds the name only when the second or the index changes, so a burst of lines costs one
  // date conversion per second.
  if (sec != nameSec_ || idx != nameIdx_) {
    name_ = LogName(dir_, prefix_, suffix_, idx, now);
    nameSec_ = sec;
    nameIdx_ = idx;
  }
  return name_;
}

void RotateLogger::switchTo(int idx, std::chrono::system_clock::time_point at) {
  int old = Idx();
  // openAt builds the name from Idx(), so the new index must be stored before the open and put
  // back if it fails.
  idx_.store(idx, std::memory_order_relaxed);
  int fd = openAt(at, nullptr);
  if (fd < 0) {
    // The old file stays in use.
    idx_.store(old, std::memory_order_relaxed);
    return;
  }
  SetLogf(fd);
}

// Picks the file before buffering the line, so the line that triggers a switch lands in the new
// file while earlier ones stay in the old.
void RotateLogger::processLine(const Entry& e) {
  uint64_t n = ++cnt_;
  if (n % 100 == 0) {
    flushPending();
    struct stat st;
    if (logf_ >= 0 && ::fstat(logf_, &st) == 0 && st.st_size >= size_) switchTo(Idx() + 1, e.at);
  } else {
    // A deleted file (or directory) is recreated, and a new date starts a new file.
    const std::string& name = currentName(e.at);
    struct stat st;
    // The name carries the line's own date, so the first line checked after midnight finds no such
    // file and opens it with the same index. Other stat errors leave the current file in use.
    if (::stat(name.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) switchTo(Idx(), e.at);
  }
  pending_ += e.line;
  // Bounds the buffer within a large batch; smaller amounts go out when run() ends the batch.
  if (pending_.size() >= 64 * 1024) flushPending();
}

void RotateLogger::flushPending() {
  size_t off = 0;
  while (logf_ >= 0 && off < pending_.size()) {
    ssize_t n = ::write(logf_, pending_.data() + off, pending_.size() - off);
    // An interrupted write is retried, and a short one continues from off.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // write errors are ignored
    off += static_cast<size_t>(n);
  }
  // Cleared even after a failed write, so a full disk loses lines but neither grows memory nor
  // blocks the writer.
  pending_.clear();
}

common::Status NewRotateLogger(const std::string& dirIn, const std::string& prefix, const std::string& suffix,
                               int64_t size, std::shared_ptr<RotateLogger>* out, NowFunc now) {
  if (!now) now = systemNow;
  std::string dir = normalizeDir(dirIn);
  // Today's files: the newest one is continued, or followed when it is already too large.
  std::string pattern = TodayLogPrefix(dir, prefix, now());
  size_t slash = pattern.rfind('/');
  std::string parent = pattern.substr(0, slash);
  std::string base = pattern.substr(slash + 1);
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent.empty() ? "/" : parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.compare(0, base.size(), base) == 0) names.push_back(parent + "/" + n);
  }
  std::sort(names.begin(), names.end());
  int idx = 0;
  // Points into names, which must not change after the sort.
  const std::string* newest = nullptr;
  struct timespec newestTime {};
  struct stat newestStat {};
  for (auto& n : names) {
    struct stat st;
    // A file removed since the listing is skipped.
    if (::stat(n.c_str(), &st) != 0) continue;
    // Latest modification time wins; on a tie the >= takes the name later in sort order.
    if (!newest || st.st_mtim.tv_sec > newestTime.tv_sec ||
        (st.st_mtim.tv_sec == newestTime.tv_sec && st.st_mtim.tv_nsec >= newestTime.tv_nsec)) {
      newest = &n;
      newestTime = st.st_mtim;
      newestStat = st;
    }
  }
  if (newest) {
    if (!ParseIdx(*newest, dir, prefix, suffix, &idx).ok()) idx = 0;
    // A file of exactly `size` bytes is still continued here; the writer's check on its 100th line
    // then moves on, as it tests with >=.
    if (newestStat.st_size > size) ++idx;
  }
  auto sink = std::make_shared<RotateLogger>(dir, prefix, suffix, size, idx, now);
  common::Status err;
  int fd = sink->OpenLogf(&err);
  if (fd < 0) return err;
  // The descriptor must be set before Start, since afterwards logf_ belongs to the writer task.
  sink->SetLogf(fd);
  sink->Start();
  *out = std::move(sink);
  return {};
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<RotateLogger> sink, std::string prefix)
    : prefix_(std::move(prefix)), rotateLogger_(std::move(sink)) {
  live_.fetch_add(1);
}

Logger::~Logger() { live_.fetch_sub(1); }

int LevelFromString(const std::string& level) {
  if (level == "DEBUG" || level == "debug") return LevelDebug;
  if (level == "INFO" || level == "info") return LevelInfo;
  if (level == "WARN" || level == "warn") return LevelWarn;
  if (level == "ERROR" || level == "error") return LevelError;
  return LevelInfo;
}

void Logger::SetLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  if (rotate_) rotateLogger_->SetLevel(level);
}

void Logger::SetOutputLevelString(const std::string& level) { SetLevel(LevelFromString(level)); }

bool Logger::Output(const std::string&, int level, int, std::string_view msg) {
  // One reading of the clock serves both the header and the file date, so a line stamped just
  // before midnight is not filed by the time it is written.
  auto now = rotateLogger_->Now()();
  return rotateLogger_->Offer(FormatLine(prefix_, level, msg, now), now);
}

common::Status NewRotate(const std::string& dir, const std::string& prefix, const std::string& suffix,
                         int64_t size, std::shared_ptr<Logger>* out, NowFunc now) {
  std::shared_ptr<RotateLogger> sink;
  // MiB to bytes: 50 becomes 52428800.
  auto st = NewRotateLogger(dir, prefix, suffix, size * 1048576, &sink, now);
  if (!st.ok()) return st;
  auto l = std::make_shared<Logger>(std::move(sink));
  l->SetLevel(LevelDebug);
  *out = std::move(l);
  return {};
}

// ---- the process-wide logger ----

namespace {

// Held for creation, replacement and stop; a log call that finds a current logger does not take
// it.
std::mutex gInitMu;
std::atomic<Logger*> gCurrent{nullptr};
// Keeps a log call after Stop from creating the default logger again; a successful replacement
// clears it.
std::atomic<bool> gStopped{false};
// Owner of the current logger (guarded by gInitMu).
std::unique_ptr<Logger> gOwned;

// A caller loads the current logger and may still use it after a replacement has retired it. So
// that a retired logger can be freed, every use is announced in the reader count of the current
// epoch: a replacement flips the epoch and frees the retired logger once the readers of the old
// epoch have left. Readers entering after the flip load the new logger.
std::atomic<uint64_t> gEpoch{0};
std::atomic<int64_t> gReaders[2];

class ReadGuard {
 public:
  ReadGuard() {
    for (;;) {
      slot_ = gEpoch.load() & 1;
      gReaders[slot_].fetch_add(1);
      // A flip between the load and the increment could let freeRetired read the old count before
      // this reader was in it. Only a count made in the epoch still current protects the caller.
      if ((gEpoch.load() & 1) == slot_) return;
      gReaders[slot_].fetch_sub(1);  // the epoch flipped meanwhile: count in the new one
    }
  }
  ~ReadGuard() { gReaders[slot_].fetch_sub(1); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  uint64_t slot_;
};

// Called with gInitMu held, after `retired` left gCurrent and was closed: waits until nobody can
// still be using it, then frees it (its writer task has already ended with Close).
void freeRetired(std::unique_ptr<Logger> retired) {
  if (!retired) return;
  // The flip comes after gCurrent was changed, so readers counted in the new slot find the new
  // logger and only the old slot has to drain.
  uint64_t old = gEpoch.fetch_add(1) & 1;
  while (gReaders[old].load() != 0) std::this_thread::yield();
  retired.reset();
}

common::Status replaceLocked(const std::string& dirIn, const std::string& prefixIn, const std::string& suffixIn,
                             int64_t sizeIn, const std::string& levelIn, NowFunc now) {
  std::string dir = dirIn.empty() ? "log" : dirIn;
  std::string prefix = prefixIn.empty() ? "brenfold_" : prefixIn;
  std::string suffix = suffixIn.empty() ? ".log" : suffixIn;
  int64_t size = sizeIn < 1 ? 50 : sizeIn;
  std::shared_ptr<Logger> made;
  // Everything that can fail happens before the current logger is touched, so an error leaves it
  // working.
  auto st = NewRotate(dir, prefix, suffix, size, &made, now);
  if (!st.ok()) return st;
  // NewRotate hands out the only reference; own it here so it can be freed on retirement.
  auto next = std::make_unique<Logger>(made->SinkPtr(), "");
  next->SetOutputLevelString(levelIn.empty() ? "DEBUG" : levelIn);
  made.reset();
  // The new logger holds its lines until the old one has written all of its own, so that one
  // task's lines keep their order when both write the same file.
  next->Sink().Pause();
  Logger* nextRaw = next.get();
  std::unique_ptr<Logger> retired = std::move(gOwned);
  gOwned = std::move(next);
  // Published before the old one is closed, so a Write refused by the old sink finds the new
  // logger here and offers its line again.
  Logger* old = gCurrent.exchange(nextRaw, std::memory_order_acq_rel);
  gStopped.store(false);
  if (old) old->Close();
  // Must come before freeRetired: a caller blocked on the paused sink's full queue still holds its
  // ReadGuard, and freeRetired would wait for it without end.
  nextRaw->Sink().Resume();
  freeRetired(std::move(retired));
  return {};
}

// Loads the current logger, creating the default one on first use. The caller holds a ReadGuard.
Logger* current() {
  Logger* g = gCurrent.load(std::memory_order_acquire);
  if (g || gStopped.load(std::memory_order_relaxed)) return g;
  {
    // Nothing is retired by a first creation, so this does not wait for readers (ours included).
    std::lock_guard lk(gInitMu);
    // Tested again under the lock, since another thread may have created or stopped the logger
    // meanwhile.
    if (!gCurrent.load() && !gStopped.load()) {
      auto st = replaceLocked("", "", "", 0, "", nullptr);
      if (!st.ok()) {
        std::printf("Init Logger fail: %s\n", st.message().c_str());
        std::fflush(stdout);
        std::exit(255);
      }
    }
  }
  return gCurrent.load(std::memory_order_acquire);
}

}  // namespace

Logger* Glogger() { return gCurrent.load(std::memory_order_acquire); }

std::atomic<int64_t> Logger::live_{0};

int64_t LiveLoggers() { return Logger::live_.load(); }

common::Status ReplaceLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                             int64_t size, const std::string& level, NowFunc now) {
  std::lock_guard lk(gInitMu);
  return replaceLocked(dir, prefix, suffix, size, level, now);
}

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix, int64_t size,
                const std::string& level) {
  auto st = ReplaceLogger(dir, prefix, suffix, size, level);
  if (!st.ok()) {
    std::printf("Init Logger fail: %s\n", st.message().c_str());
    std::fflush(stdout);
    std::exit(255);
  }
}

void InitDefaultLogger() { InitLogger("log", "brenfold_", ".log", 50, "DEBUG"); }

void SetLogLevel(const std::string& level) {
  {
    // This scope ends before InitLogger, which may retire a logger made meanwhile and wait for
    // readers, this thread's guard among them.
    ReadGuard guard;
    if (Logger* g = Glogger()) {
      g->SetOutputLevelString(level);
      return;
    }
  }
  InitLogger("", "", "", 0, level);
  ReadGuard guard;
  // Applied again because InitLogger reads an empty level as DEBUG while LevelFromString gives
  // INFO: SetLogLevel("") thus ends at INFO either way.
  if (Logger* g = Glogger()) g->SetOutputLevelString(level);
}

void Flush() {
  ReadGuard guard;
  if (Logger* g = Glogger()) g->Flush();
}

void Stop() {
  std::lock_guard lk(gInitMu);
  // Set before the pointer is cleared, so a call that sees null also sees the stop and drops its
  // line.
  gStopped.store(true);
  Logger* old = gCurrent.exchange(nullptr, std::memory_order_acq_rel);
  if (old) old->Close();
  freeRetired(std::move(gOwned));
}

namespace {

// The line handler: `gHandlerSet` tells the logging calls cheaply whether to look at it at all.
std::atomic<bool> gHandlerSet{false};
std::mutex gHandlerMu;
std::shared_ptr<const LineHandler> gHandler;  // guarded by gHandlerMu

std::shared_ptr<const LineHandler> lineHandler() {
  if (!gHandlerSet.load(std::memory_order_acquire)) return nullptr;
  // The returned shared_ptr keeps the handler alive for a call in progress even if SetLineHandler
  // replaces it, and the lock is not held while it runs.
  std::lock_guard lk(gHandlerMu);
  return gHandler;
}

// Head of this thread's chain of captures, linked through outer_; they must be destroyed in
// reverse order of creation, on the same thread.
thread_local ErrorCapture* tCapture = nullptr;
// A depth rather than a flag, so nested RoutineErrors end only with the outermost.
thread_local int tRoutine = 0;

// PANIC and FATAL count as well, being above ERROR.
bool capturing(int level) { return level >= LevelError && tCapture != nullptr && tRoutine == 0; }

}  // namespace

void SetLineHandler(LineHandler handler) {
  std::lock_guard lk(gHandlerMu);
  gHandler = handler ? std::make_shared<const LineHandler>(std::move(handler)) : nullptr;
  gHandlerSet.store(gHandler != nullptr, std::memory_order_release);
}

ErrorCapture::ErrorCapture() : outer_(tCapture) { tCapture = this; }
ErrorCapture::~ErrorCapture() { tCapture = outer_; }

RoutineErrors::RoutineErrors() { ++tRoutine; }
RoutineErrors::~RoutineErrors() { --tRoutine; }

bool Enabled(int level) {
  // True for a captured error even if the logger's level would drop it, because the caller must
  // still format the message for Write to collect. With a handler set, current() is not reached
  // and no file appears.
  if (capturing(level) || gHandlerSet.load(std::memory_order_acquire)) return true;
  ReadGuard guard;
  Logger* g = current();
  return g && g->Enabled(level);
}

void Write(int level, std::string msg) {
  // Collected before the handler or the logger's level is consulted, so neither can hide an error
  // from the capture.
  if (capturing(level)) tCapture->lines_.push_back(msg);
  if (auto h = lineHandler()) {
    (*h)(level, msg);
    return;
  }
  ReadGuard guard;
  Logger* g = current();
  while (g) {
    if (!g->Enabled(level)) return;
    if (g->Output("", level, 2, msg)) return;
    // Closed by a replacement: the line goes to the logger that replaced it.
    Logger* next = gCurrent.load(std::memory_order_acquire);
    // Still the same logger means it was closed without a successor, and trying again would loop
    // for ever; after Stop the pointer is null and ends the loop.
    if (next == g) return;
    g = next;
  }
}

// ---- the standard-error logger ----

void StderrLog(const char* file, int line, const std::string& msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // Keeps only the last path component: "src/log/a.cpp" prints as "a.cpp".
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  std::string out = fmt::sprintf("%d/%02d/%02d %02d:%02d:%02d %s:%d: %s", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base, line, msg);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  fputs(out.c_str(), stderr);
}

void StderrFatal(const char* file, int line, const std::string& msg, int status) {
  StderrLog(file, line, msg);
  std::exit(status);
}

}  // namespace logging
