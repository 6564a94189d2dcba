/*
 * Reads the agent's own CPU time, start time, resident memory and thread count from text files
 * under /proc. Each reader loads its file whole and gives nothing, or 0 for the thread count, when
 * the file cannot be read or the text it looks for is missing. SelfStartTime needs two of them: it
 * adds the start since boot from ReadSelfStat to the boot moment from BootTime.
 */
#include "agent/host/self.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file.h"

namespace agent::host {

std::optional<SelfStat> ReadSelfStat() {
  auto text = common::ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // Fields after the command name, which may itself hold blanks and parentheses.
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 > text->size()) return std::nullopt;
  // Skips the parenthesis and the blank, so that the text starts at the state letter, which the
  // format's first "%*c" consumes.
  std::string rest = text->substr(close + 2);
  unsigned long utime = 0, stime = 0;
  unsigned long long start = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  // priority nice threads itrealvalue starttime
  if (std::sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu",
                  &utime, &stime, &start) != 3) {
    return std::nullopt;
  }
  // The three figures are in clock ticks: at 100 ticks per second a utime of 250 becomes 2.5
  // seconds.
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  return SelfStat{utime / hz, stime / hz, start / hz};
}

std::optional<double> BootTime() {
  auto text = common::ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  size_t pos = text->find("\nbtime ");
  if (pos == std::string::npos) return std::nullopt;
  // The 7 characters passed over are the newline, "btime" and the blank.
  return std::strtod(text->c_str() + pos + 7, nullptr);
}

std::optional<int64_t> SelfRssBytes() {
  auto text = common::ReadFile("/proc/self/statm");
  if (!text) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
  // statm counts pages: 2560 resident pages of 4096 bytes give 10485760.
  return static_cast<int64_t>(resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

int64_t SelfThreads() {
  auto text = common::ReadFile("/proc/self/status");
  if (!text) return 0;
  size_t pos = text->find("\nThreads:");
  if (pos == std::string::npos) return 0;
  return std::strtoll(text->c_str() + pos + 9, nullptr, 10);
}

std::optional<int64_t> SelfStartTime() {
  auto st = ReadSelfStat();
  auto bt = BootTime();
  if (!st || !bt) return std::nullopt;
  return static_cast<int64_t>(*bt + st->startSec);
}

}  // namespace agent::host
