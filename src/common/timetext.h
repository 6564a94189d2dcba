// Time texts in the forms our logs, files and answers have always used.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace common {

using SysTime = std::chrono::system_clock::time_point;

// Local time in the default text form, without a monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros, none when zero).
std::string GoTimeText(SysTime t);

// The same followed by the monotonic reading since process start, " m=+1.234567890" (nine
// decimals): the default text of a current time.
std::string GoTimeText(SysTime t, std::chrono::steady_clock::time_point mono);

// The current time with its monotonic reading (the fatal-log start marker).
std::string NowGoTimeText();

// RFC 3339 in local time, whole seconds: "2006-01-02T15:04:05+08:00", "Z" for a zero offset.
std::string RFC3339(int64_t unixSeconds);
// RFC 3339 with the fraction of the second (up to nine digits, trailing zeros dropped).
std::string RFC3339Nano(SysTime t);

// The steady-clock reading taken when the process started (static initialisation).
std::chrono::steady_clock::time_point ProcessStart();

}  // namespace common
