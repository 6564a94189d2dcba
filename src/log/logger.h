// The agent's leveled log. Callers format on their own thread; a writer task writes to disk.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "common/json_write.h"
#include "common/status.h"

namespace logging {

enum Level : int {
  LevelNone = 0,
  LevelDebug = 1,
  LevelInfo = 2,
  LevelWarn = 3,
  LevelError = 4,
  LevelPanic = 5,
  LevelFatal = 6,
};

// Level names as written in a line, indexed by level number.
extern const char* const levels[7];

// Where the loggers read the time (headers and the date in file names); tests pass a fake one.
using NowFunc = std::chrono::system_clock::time_point (*)();

// File name of index `idx` for the local date of `now`: dir/prefixYYYYMMDDidxsuffix.
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int idx);
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int idx, std::chrono::system_clock::time_point now);
// Today's common beginning of the file names: dir/prefixYYYYMMDD.
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix);
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix,
                           std::chrono::system_clock::time_point now);
// Index of a log file name made by LogName (the date part is not checked against today).
common::Status ParseIdx(const std::string& filename, const std::string& dir, const std::string& prefix,
                        const std::string& suffix, int* idx);

// The rotating file sink. Finished lines wait in a bounded queue (1000) and one writer task takes
// them in order; that task also does the rotation checks before each line (size on every 100th
// line, existence of today's file name on the others), so callers never touch the disk and never
// wait on each other beyond a short queue lock.
class RotateLogger {
 public:
  static constexpr size_t kQueueCapacity = 1000;

  // Use NewRotateLogger; the constructor neither opens a file nor starts the task.
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size, int idx,
               NowFunc now);
  ~RotateLogger();
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Creates dir (with parents) and opens today's file of the current index for appending.
  // Returns the descriptor, or -1 with `err` set.
  int OpenLogf(common::Status* err);
  // Makes `fd` the current file, closing the previous one (lines already written stay there).
  // Called by the writer task, or before Start.
  void SetLogf(int fd);

  // Offers one finished line (dropped when `level` is below the sink's level). Waits while the
  // queue is full. False once the sink is closed: the line was not taken and the caller may offer
  // it elsewhere.
  bool Output(const std::string& reqId, int level, int calldepth, std::string line);
  // The same for a line made at `at`: the file it lands in is named for the date of `at`.
  bool Offer(std::string line, std::chrono::system_clock::time_point at);
  // Returns when every line offered before the call is written (or the sink is closed).
  void Flush();
  // Stops taking lines, writes what is queued, closes the file and ends the task. Idempotent.
  void Close();
  bool Closed() const;

  // A paused sink queues lines but writes nothing until Resume (used while a replaced logger
  // drains, so one task's lines keep their order across the replacement).
  void Pause();
  void Resume();

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int Idx() const;
  // Callers waiting in Output or Offer for room in the full queue now; for tests.
  int FullWaiters() const;
  int64_t Size() const { return size_; }
  const std::string& Dir() const { return dir_; }
  NowFunc Now() const { return now_; }

  // Starts the writer task (NewRotateLogger does this once the first file is open).
  void Start();

 private:
  void run();
  struct Entry {
    std::chrono::system_clock::time_point at;
    std::string line;
  };
  void processLine(const Entry& e);
  void flushPending();
  void switchTo(int idx, std::chrono::system_clock::time_point at);
  int openAt(std::chrono::system_clock::time_point at, common::Status* err);
  const std::string& currentName(std::chrono::system_clock::time_point now);

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  const NowFunc now_;
  std::atomic<int> level_{LevelDebug};

  // Writer-task state (also touched by the constructor path before Start).
  std::atomic<int> idx_;
  int logf_ = -1;
  uint64_t cnt_ = 0;
  std::string pending_;
  int64_t nameSec_ = INT64_MIN;
  int nameIdx_ = -1;
  std::string name_;

  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, drained_;
  std::vector<Entry> queue_;
  uint64_t offered_ = 0, written_ = 0;
  int fullWaiters_ = 0;
  bool closed_ = false, paused_ = false, done_ = false;
  std::thread task_;
};

// Creates the sink: continues today's newest file (or the next index when it is larger than
// `size` bytes), opens it and starts the writer task.
common::Status NewRotateLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                               int64_t size, std::shared_ptr<RotateLogger>* out, NowFunc now = nullptr);

// The leveled front end: level gate, header, then the rotating sink.
class Logger {
 public:
  explicit Logger(std::shared_ptr<RotateLogger> sink, std::string prefix = "");
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Level from its text (see LevelFromString), also passed to the sink.
  void SetOutputLevelString(const std::string& level);
  void SetLevel(int level);
  int Level() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(int level) const { return level >= Level(); }
  // Builds the line (prefix, header, level name, message, line feed unless the message is empty or
  // already ends with one) and offers it. False when the sink is closed (nothing was written).
  bool Output(const std::string& reqId, int level, int calldepth, std::string_view msg);
  void Flush() { rotateLogger_->Flush(); }
  void Close() { rotateLogger_->Close(); }
  RotateLogger& Sink() { return *rotateLogger_; }
  const std::shared_ptr<RotateLogger>& SinkPtr() const { return rotateLogger_; }

 private:
  friend int64_t LiveLoggers();
  static std::atomic<int64_t> live_;
  const std::string prefix_;
  std::atomic<int> level_{LevelDebug};
  const bool rotate_ = true;
  std::shared_ptr<RotateLogger> rotateLogger_;
};

// The line a logger writes for `msg` at `level` at time `now` (local time).
std::string FormatLine(std::string_view prefix, int level, std::string_view msg,
                       std::chrono::system_clock::time_point now);

// A front end on a new sink of `size` MiB, level DEBUG.
common::Status NewRotate(const std::string& dir, const std::string& prefix, const std::string& suffix,
                         int64_t size, std::shared_ptr<Logger>* out, NowFunc now = nullptr);

// The process-wide logger used by the entry points below; null before the first use or after Stop.
// The pointer is good until the next replacement frees that logger (tests compare it only).
Logger* Glogger();

// Creates the rotating logger and makes it the process-wide one, replacing an existing one (which
// writes what it holds; calls racing with the replacement land in the old or the new one, none is
// lost and none waits for ever). The replaced logger is freed as soon as no call still uses it. Defaults: dir "log", prefix "brenfold_", suffix ".log", size below
// 1: 50 MiB, level "DEBUG". Ends the process with status 255 when the logger cannot be created.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size, const std::string& level);
// InitLogger without the exit: the error is returned and the current logger stays.
common::Status ReplaceLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                             int64_t size, const std::string& level, NowFunc now = nullptr);
void InitDefaultLogger();
void SetLogLevel(const std::string& level);
// Level from its text: "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, else 2.
int LevelFromString(const std::string& level);

// Front ends alive in the process (a replaced process-wide logger is freed once no call uses it).
int64_t LiveLoggers();

// Waits until every line logged before the call is in its file.
void Flush();
// Writes what is queued, closes the file and drops later calls until the next InitLogger.
void Stop();

// Where lines go instead of a file: every finished message with its level. The one-shot commands
// (`-once`, `-plugin`), which must create no file, set one before anything logs; while one is set
// no logger is made, so no log directory or file appears. An empty handler goes back to the file
// logger. Set it before other threads log: calls racing with the change may still take the old way.
using LineHandler = std::function<void(int level, std::string_view msg)>;
void SetLineHandler(LineHandler handler);

// Collects the ERROR lines written on the calling thread while it lives (they are written as usual
// all the same), so that a caller can tell whether the work it ran on this thread failed. Captures
// nest: the innermost one collects.
class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  // The messages (without header), in the order they were written.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  friend void Write(int level, std::string msg);
  std::vector<std::string> lines_;
  ErrorCapture* outer_;
};

// While it lives, the ERROR lines written on this thread report a state of the host that is
// routine rather than a fault of the code that logs them (an optional companion process that does
// not run): they are written as usual, and no ErrorCapture collects them.
class RoutineErrors {
 public:
  RoutineErrors();
  ~RoutineErrors();
  RoutineErrors(const RoutineErrors&) = delete;
  RoutineErrors& operator=(const RoutineErrors&) = delete;
};

// True when a message of this level would be written (creates the default logger if none exists).
bool Enabled(int level);
// Writes one finished message at the level (header and line feed are added here).
void Write(int level, std::string msg);

namespace detail {
template <class T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    out.append(common::FormatFloatV(static_cast<double>(v)));  // as Go prints a number: 1e+06
  } else if constexpr (std::is_arithmetic_v<T>) {
    out.append(fmt::format("{}", v));
  } else {
    std::ostringstream os;
    os << v;
    out.append(os.str());
  }
}
template <class... A>
std::string join(const A&... a) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), appendValue(out, a), first = false), ...);
  out.push_back('\n');
  return out;
}
}  // namespace detail

// Formatting entry points: printf-style formats (fmt::sprintf). Texts that the messages print with
// %v are passed as strings and formatted with %s.
template <class... A>
void DEBUGF(std::string_view f, const A&... a) {
  if (Enabled(LevelDebug)) Write(LevelDebug, fmt::sprintf(f, a...));
}
template <class... A>
void INFOF(std::string_view f, const A&... a) {
  if (Enabled(LevelInfo)) Write(LevelInfo, fmt::sprintf(f, a...));
}
template <class... A>
void WARNF(std::string_view f, const A&... a) {
  if (Enabled(LevelWarn)) Write(LevelWarn, fmt::sprintf(f, a...));
}
template <class... A>
void ERRORF(std::string_view f, const A&... a) {
  if (Enabled(LevelError)) Write(LevelError, fmt::sprintf(f, a...));
}

// Plain entry points: operands in their default text form joined by single blanks, then a line feed.
template <class... A>
void DEBUG(const A&... a) {
  if (Enabled(LevelDebug)) Write(LevelDebug, detail::join(a...));
}
template <class... A>
void INFO(const A&... a) {
  if (Enabled(LevelInfo)) Write(LevelInfo, detail::join(a...));
}
template <class... A>
void WARN(const A&... a) {
  if (Enabled(LevelWarn)) Write(LevelWarn, detail::join(a...));
}
template <class... A>
void ERROR(const A&... a) {
  if (Enabled(LevelError)) Write(LevelError, detail::join(a...));
}

// The standard-error logger: "YYYY/MM/DD HH:MM:SS file:line: message". Used for early start-up
// messages, fatal start failures and the stop lines.
void StderrLog(const char* file, int line, const std::string& msg);
#define STDERR_LOG(msg) ::logging::StderrLog(__FILE__, __LINE__, (msg))
// StderrLog followed by exit(status).
[[noreturn]] void StderrFatal(const char* file, int line, const std::string& msg, int status);
#define STDERR_FATAL(msg, status) ::logging::StderrFatal(__FILE__, __LINE__, (msg), (status))

}  // namespace logging
