// Outside texts in log lines: requests, answers of the platform, output of scripts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// Longest part of an outside text (a body, a path, an answer, script output) a log line carries.
inline constexpr size_t kLogTextMax = 1024;

// An outside text as it may appear in a log line: at most its first kLogTextMax bytes (never half a
// UTF-8 character), then "... (N bytes)" with the whole length; CR, LF, tab and every other control
// byte written as \r, \n, \t or \xHH, so that a caller cannot start a log line of its own.
std::string LogText(std::string_view text);

}  // namespace logging
