/*
 * Converts text to numbers strictly and splits it into words. The two strict parsers write their
 * output only on success; the OrZero variants wrap them and drop the error text. Words and trimmed
 * texts are returned as copies, so they outlive the caller's buffer.
 */
#include "agent/host/parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace agent::host {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

bool ParseFloat(std::string_view s, double& out, std::string* err) {
  std::string text(s);
  auto fail = [&](const char* why) {
    if (err) *err = "strconv.ParseFloat: parsing \"" + text + "\": " + why;
    return false;
  };
  // strtod skips leading white space by itself, so it has to be refused here; trailing blanks fail
  // the end check below.
  if (text.empty() || isSpace(text.front())) return fail("invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return fail("invalid syntax");
  // Overflow such as 1e999 fails. Underflow such as 1e-999 may set ERANGE too, but its tiny or
  // zero result is accepted.
  if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  out = v;
  return true;
}

bool ParseInt(std::string_view s, int64_t& out, std::string* err) {
  std::string text(s);
  auto fail = [&](const char* why) {
    if (err) *err = "strconv.Atoi: parsing \"" + text + "\": " + why;
    return false;
  };
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  // A lone sign fails here. With nothing but digits after the sign, strtoll consumes the whole
  // text and needs no end pointer.
  if (i >= text.size() || !IsDigits(std::string_view(text).substr(i))) return fail("invalid syntax");
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return fail("value out of range");
  out = v;
  return true;
}

double ParseFloatOrZero(std::string_view s) {
  double v = 0;
  return ParseFloat(s, v) ? v : 0;
}

int64_t ParseIntOrZero(std::string_view s) {
  int64_t v = 0;
  return ParseInt(s, v) ? v : 0;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing blanks leave i equal to b; the test keeps them from adding an empty word.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace agent::host
