/*
 * Turns time points into local-time text. The public functions pass through local, which splits a
 * time into calendar fields and nanoseconds, and then join the pieces from dateTime, fraction and
 * offset. The monotonic suffix is counted from gStart, a steady-clock reading shared by the whole
 * process and fixed during static initialisation.
 */
#include "common/timetext.h"

#include <fmt/format.h>

namespace common {

namespace {

const std::chrono::steady_clock::time_point gStart = std::chrono::steady_clock::now();

struct Split {
  struct tm tm;
  int64_t nanos;  // within the second, 0..999999999
};

Split local(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // sec 0 and frac -1, which borrowing a second turns into -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  Split s{};
  time_t tt = static_cast<time_t>(sec);
  localtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}

// ".123" for 123000000 ns; empty for 0.
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format("{:09d}", nanos);
  // Zero has returned above, so a nonzero digit is always found: 120000000 becomes "12".
  f.erase(f.find_last_not_of('0') + 1);
  return "." + f;
}

std::string dateTime(const struct tm& tm, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  // The sign is taken off first so that neither quotient nor remainder is negative: -12600 gives
  // "-03:30".
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02d}{}{:02d}", sign, a / 3600, colon ? ":" : "", (a % 3600) / 60);
}

std::string rfc3339(const Split& s, bool nano) {
  std::string out = dateTime(s.tm, 'T');
  if (nano) out += fraction(s.nanos);
  out += s.tm.tm_gmtoff == 0 ? "Z" : offset(s.tm.tm_gmtoff, true);
  return out;
}

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() { return gStart; }

std::string GoTimeText(SysTime t) {
  Split s = local(t);
  std::string zone = s.tm.tm_zone ? s.tm.tm_zone : "";
  if (zone.empty()) zone = offset(s.tm.tm_gmtoff, false);
  return dateTime(s.tm, ' ') + fraction(s.nanos) + " " + offset(s.tm.tm_gmtoff, false) + " " + zone;
}

std::string GoTimeText(SysTime t, std::chrono::steady_clock::time_point mono) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - gStart).count();
  char sign = ns < 0 ? '-' : '+';
  if (ns < 0) ns = -ns;
  return GoTimeText(t) + fmt::format(" m={}{}.{:09d}", sign, ns / 1000000000, ns % 1000000000);
}

std::string NowGoTimeText() {
  return GoTimeText(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
}

std::string RFC3339(int64_t unixSeconds) {
  return rfc3339(local(SysTime(std::chrono::seconds(unixSeconds))), false);
}

std::string RFC3339Nano(SysTime t) { return rfc3339(local(t), true); }

}  // namespace common
