// Any bytes as a per-process file of /proc or as the output of the commands the collectors run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/logger.h"
#include "agent/funcs/process.h"
#include "agent/toolkits/sys/parse.h"
#include "agent/toolkits/sys/proc.h"
#include "agent/toolkits/sys/shell.h"

// Log calls are dropped: the parsers' log lines are not under test and would fill the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  namespace sys = agent::sys;
  (void)sys::ParsePidStat(text);
  (void)sys::ParseStatusName(text);
  (void)sys::ParseCmdline(text);
  (void)sys::ParseBootTime(text);
  (void)sys::ParseMemTotal(text);
  (void)sys::ParseSocketStates(text);
  (void)sys::ParseTopRows(text);
  (void)sys::CountPortLines(text, size > 0 ? data[0] * 256u + 22u : 22u);
  double d = 0;
  int64_t i = 0;
  std::string err;
  (void)sys::ParseFloat(text, d, &err);
  (void)sys::ParseInt(text, i, &err);
  (void)sys::ParseFloatOrZero(text);
  (void)sys::ParseIntOrZero(text);
  for (const auto& w : sys::Fields(text)) {
    if (w.empty()) __builtin_trap();
  }
  (void)sys::TrimSpace(text);
  // ps and process-table texts the process watch reads
  (void)agent::funcs::psPidsForName(text, "sshd");
  (void)agent::funcs::getProcessBytes(text, "sshd");
  return 0;
}
