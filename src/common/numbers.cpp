#include "common/numbers.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace common {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

Parsed<uint64_t> ParseUint64(std::string_view s) {
  if (!allDigits(s)) return {0, false};
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return {std::numeric_limits<uint64_t>::max(), false};
  return {v, ec == std::errc() && p == s.data() + s.size()};
}

Parsed<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return {0, false};
  auto u = ParseUint64(digits);
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (!u.ok || u.value > kMaxPos) return {std::numeric_limits<int64_t>::max(), false};
    return {static_cast<int64_t>(u.value), true};
  }
  if (!u.ok || u.value > kMaxPos + 1) return {std::numeric_limits<int64_t>::min(), false};
  return {static_cast<int64_t>(0 - u.value), true};
}

Parsed<double> ParseFloat(std::string_view s) {
  if (s.empty()) return {0, false};
  std::string_view body = s;
  bool neg = false, sign = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    sign = true;
    body.remove_prefix(1);
  }
  double inf = std::numeric_limits<double>::infinity();
  if (equalFold(body, "inf") || equalFold(body, "infinity")) return {neg ? -inf : inf, true};
  if (!sign && equalFold(body, "nan")) return {std::numeric_limits<double>::quiet_NaN(), true};
  if (body.empty()) return {0, false};
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // Only digits, one point and an exponent may follow; from_chars alone would accept "nan(...)".
  for (char c : body) {
    bool okc = std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' ||
               (hex ? std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == 'p' || c == 'P'
                    : c == 'e' || c == 'E');
    if (!okc) return {0, false};
  }
  if (hex) {
    // Go requires the binary exponent of a hexadecimal float.
    if (body.find_first_of("pP") == std::string_view::npos) return {0, false};
    body.remove_prefix(2);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                 hex ? std::chars_format::hex : std::chars_format::general);
  if (p != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return {0, false};
  }
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error with ±Inf; underflow rounds to zero or a subnormal and is fine.
    std::string text(s);
    if (hex) text = std::string(neg ? "-" : "") + "0x" + std::string(body);
    errno = 0;
    double r = std::strtod(text.c_str(), nullptr);
    if (std::isinf(r)) return {r, false};
    return {r, true};
  }
  return {neg ? -v : v, true};
}

}  // namespace common
