/*
 * Turns text into numbers and accepts it only when the conversion consumed the whole view. The
 * integer and decimal parsers use std::from_chars, which needs no terminating zero and ignores the
 * locale; ParseFloat goes through strtod for its wider syntax. Each parser returns a NumErr beside
 * the value, and the OrZero wrappers fold both kinds of error into 0.
 */
#include "common/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace common {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

NumErr ParseUint64(std::string_view s, uint64_t& v) {
  v = 0;
  if (s.empty() || s[0] == '-' || s[0] == '+') return NumErr::Syntax;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars consumes all the digits even on overflow, so trailing junk after too many digits is
  // still Syntax.
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
    v = std::numeric_limits<uint64_t>::max();
    return NumErr::Range;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    v = 0;
    return NumErr::Syntax;
  }
  return NumErr::None;
}

NumErr ParseInt64(std::string_view s, int64_t& v) {
  v = 0;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') return NumErr::Syntax;
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  bool whole = r.ptr == digits.data() + digits.size();
  if (!whole || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return NumErr::Syntax;
  // The negative side reaches one further: 9223372036854775808 fits only with a '-'.
  const uint64_t lim = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                           : uint64_t(std::numeric_limits<int64_t>::max());
  // On overflow from_chars leaves u at 0, so u > lim alone would miss it.
  if (r.ec == std::errc::result_out_of_range || u > lim) {
    v = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumErr::Range;
  }
  // Negating in unsigned arithmetic keeps the minimum free of signed overflow.
  v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumErr::None;
}

NumErr ParseDecimal(std::string_view s, double& v) {
  v = 0;
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return NumErr::Syntax;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ptr != d.data() + d.size()) {
    v = 0;
    return NumErr::Syntax;
  }
  // from_chars has not written v here, so it is still 0.
  if (r.ec == std::errc::result_out_of_range) return NumErr::Range;
  if (r.ec != std::errc()) return NumErr::Syntax;
  return NumErr::None;
}

NumErr ParseFloat(std::string_view s, double& v) {
  // strtod skips leading blanks and stops at a zero byte; both would let a non-number through.
  if (s.empty() || isSpace(s.front())) return NumErr::Syntax;
  std::string text(s);
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  double r = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return NumErr::Syntax;
  // ERANGE also reports underflow, hence the isinf test: "1e400" is Range, "1e-400" passes, and a
  // literal "inf" passes because it sets no ERANGE.
  if (errno == ERANGE && std::isinf(r)) return NumErr::Range;
  v = r;
  return NumErr::None;
}

int64_t ParseInt64OrZero(std::string_view s) {
  int64_t v = 0;
  // The status decides, since v holds the type's limit after an overflow.
  return ParseInt64(s, v) == NumErr::None ? v : 0;
}

double ParseFloatOrZero(std::string_view s) {
  double v = 0;
  return ParseFloat(s, v) == NumErr::None ? v : 0;
}

std::string NumErrText(std::string_view s, NumErr e) {
  return fmt::format("parsing \"{}\": {}", s, e == NumErr::Range ? "value out of range" : "invalid syntax");
}

std::string NumErrText(std::string_view conversion, std::string_view s, NumErr e) {
  return fmt::format("{}: {}", conversion, NumErrText(s, e));
}

}  // namespace common
