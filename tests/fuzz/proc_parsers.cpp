// Any bytes as a per-process file of /proc or as the output of the commands the collectors run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/logger.h"
#include "agent/collectors/process.h"
#include "agent/host/proc.h"
#include "agent/host/shell.h"
#include "agent/host/text.h"
#include "common/numbers.h"

// Log calls are dropped: the parsers' log lines are not under test and would fill the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  namespace host = agent::host;
  (void)host::ParsePidStat(text);
  (void)host::ParseStatusName(text);
  (void)host::ParseCmdline(text);
  (void)host::ParseBootTime(text);
  (void)host::ParseMemTotal(text);
  (void)host::ParseSocketStates(text);
  std::string unreadable;
  (void)host::ParseTopRows(text, 20, &unreadable);
  (void)host::CountPortLines(text, size > 0 ? data[0] * 256u + 22u : 22u);
  double d = 0;
  int64_t i = 0;
  uint64_t u = 0;
  (void)common::ParseFloat(text, d);
  (void)common::ParseDecimal(text, d);
  (void)common::ParseInt64(text, i);
  (void)common::ParseUint64(text, u);
  (void)common::ParseFloatOrZero(text);
  (void)common::ParseInt64OrZero(text);
  for (const auto& w : host::Fields(text)) {
    if (w.empty()) __builtin_trap();
  }
  (void)host::TrimSpace(text);
  // ps and process-table texts the process watch reads
  (void)agent::collectors::psPidsForName(text, "sshd");
  (void)agent::collectors::getProcessBytes(text, "sshd");
  return 0;
}
