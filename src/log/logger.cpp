// Temporary writer until the rotating logger lands: lines go to standard error.
#include "log/logger.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <libgen.h>

namespace logging {

const char* const levels[7] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

static std::atomic<int> gLevel{LevelDebug};

int LevelFromString(const std::string& level) {
  if (level == "DEBUG" || level == "debug") return LevelDebug;
  if (level == "INFO" || level == "info") return LevelInfo;
  if (level == "WARN" || level == "warn") return LevelWarn;
  if (level == "ERROR" || level == "error") return LevelError;
  return LevelInfo;
}

void InitLogger(const std::string&, const std::string&, const std::string&, int64_t,
                const std::string& level) {
  gLevel = LevelFromString(level.empty() ? "DEBUG" : level);
}
void InitDefaultLogger() { InitLogger("log", "brenfold_", ".log", 50, "DEBUG"); }
void SetLogLevel(const std::string& level) { gLevel = LevelFromString(level); }
bool Enabled(int level) { return level >= gLevel.load(); }

void Write(int level, std::string msg) {
  if (level < gLevel.load()) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  std::string line = fmt::sprintf("[%d-%02d-%02d %02d:%02d:%02d.%d] ", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)tv.tv_usec);
  line += levels[level];
  line += msg;
  if (!msg.empty() && msg.back() != '\n') line.push_back('\n');
  fputs(line.c_str(), stderr);
}

void StderrLog(const char* file, int line, const std::string& msg) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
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
