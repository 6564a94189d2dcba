// `agent -status`: asks the running agent for its status and prints it the way monitoring checks
// do, so that a check scheduler can run it unchanged: a first line "OK - ...", "WARNING - ...",
// "CRITICAL - ..." or "UNKNOWN - ..." with performance data after "|", a few lines of summary, and
// the exit status 0, 1, 2 or 3 in the same order.
#pragma once

#include <chrono>
#include <string>

#include "agent/status/status.h"

namespace agent::status {

inline constexpr int kCheckOk = 0, kCheckWarning = 1, kCheckCritical = 2, kCheckUnknown = 3;

// The text and the exit status for a status object.
int Summarize(const Json& status, std::string& text);

// GETs http://127.0.0.1:<port>/api/status within `timeout` and summarizes it; UNKNOWN when nothing
// answers in time or the answer is not a status object.
int CheckAgent(int port, std::chrono::milliseconds timeout, std::string& text);

// The command: the port from the configuration file `cfgPath`, the check, the text on standard
// output. Returns the exit status.
int StatusCommand(const std::string& cfgPath);

}  // namespace agent::status
