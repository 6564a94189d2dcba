// The agent's leveled log. Callers format on their own thread; a writer task writes to disk.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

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

// Creates the rotating logger and makes it the process-wide one, replacing an existing one.
// Ends the process with status 255 when the logger cannot be created.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size, const std::string& level);
void InitDefaultLogger();
void SetLogLevel(const std::string& level);
// Level from its text: "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, else 2.
int LevelFromString(const std::string& level);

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
  Write(LevelWarn, fmt::sprintf(f, a...));
}
template <class... A>
void ERRORF(std::string_view f, const A&... a) {
  Write(LevelError, fmt::sprintf(f, a...));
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
  Write(LevelWarn, detail::join(a...));
}
template <class... A>
void ERROR(const A&... a) {
  Write(LevelError, detail::join(a...));
}

// The standard-error logger: "YYYY/MM/DD HH:MM:SS file:line: message". Used for early start-up
// messages, fatal start failures and the stop lines.
void StderrLog(const char* file, int line, const std::string& msg);
#define STDERR_LOG(msg) ::logging::StderrLog(__FILE__, __LINE__, (msg))
// StderrLog followed by exit(status).
[[noreturn]] void StderrFatal(const char* file, int line, const std::string& msg, int status);
#define STDERR_FATAL(msg, status) ::logging::StderrFatal(__FILE__, __LINE__, (msg), (status))

}  // namespace logging
