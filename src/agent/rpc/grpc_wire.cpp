/*
 * Turns gRPC's wire conventions into plain values and back: a timeout becomes a header value, an
 * escaped message is decoded, an HTTP status maps to a gRPC status number, and a target splits
 * into host and port. The functions share no state and call nothing in one another, so they can
 * run on any thread in any order.
 */
#include "agent/rpc/grpc_wire.h"

namespace agent::rpc::wire {

std::string FormatTimeout(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return "0n";
  static constexpr struct {
    int64_t ns;
    char unit;
  } kUnits[] = {{1, 'n'},
                {1000, 'u'},
                {1000 * 1000, 'm'},
                {1000LL * 1000 * 1000, 'S'},
                {60LL * 1000 * 1000 * 1000, 'M'},
                {3600LL * 1000 * 1000 * 1000, 'H'}};
  const int64_t ns = timeout.count();
  for (const auto& u : kUnits) {
    // Rounding up keeps the sent timeout from being shorter than the real one. 1.5 s is too large
    // in nanoseconds (1500000000 has ten digits), so it goes out as "1500000u".
    const int64_t v = ns / u.ns + (ns % u.ns != 0 ? 1 : 0);
    if (v < 100000000) return std::to_string(v) + u.unit;
  }
  return "99999999H";
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing "%4" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

int FromHttpStatus(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return 13;  // INTERNAL
    case 401:
      return 16;  // UNAUTHENTICATED
    case 403:
      return 7;  // PERMISSION_DENIED
    case 404:
      return 12;  // UNIMPLEMENTED
    case 429:
    case 502:
    case 503:
    case 504:
      return 14;  // UNAVAILABLE
    default:
      return 2;  // UNKNOWN
  }
}

bool SplitTarget(std::string_view target, std::string& host, uint16_t& port) {
  std::string_view h, p;
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') return false;
    h = target.substr(1, close - 1);
    p = target.substr(close + 2);
  } else {
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = target.substr(0, colon);
    p = target.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // a bare v6 address needs brackets
  }
  // At most five digits keeps v at 99999 or less, so it cannot overflow before the range check
  // below.
  if (h.empty() || p.empty() || p.size() > 5) return false;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  // The outputs are written only once everything has passed, so a false return leaves the caller's
  // host and port untouched.
  host.assign(h);
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace agent::rpc::wire
