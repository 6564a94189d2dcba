#include "agent/host/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace agent::host {

common::Status ReadProcFile(const char* path, std::string& buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (buf.capacity() < 4096) buf.reserve(4096);
  buf.resize(buf.capacity());
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      buf.clear();
      return common::Status::Error(fmt::format("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(len);
  return {};
}

void SplitFields(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) break;
    size_t b = i;
    while (i < n && !IsSpace(s[i])) ++i;
    out.emplace_back(s.data() + b, i - b);
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

NumErr ParseUint64(std::string_view s, uint64_t& v) {
  v = 0;
  if (s.empty() || s[0] == '-' || s[0] == '+') return NumErr::Syntax;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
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
  const uint64_t lim = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                           : uint64_t(std::numeric_limits<int64_t>::max());
  if (r.ec == std::errc::result_out_of_range || u > lim) {
    v = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumErr::Range;
  }
  v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumErr::None;
}

NumErr ParseDouble(std::string_view s, double& v) {
  v = 0;
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return NumErr::Syntax;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ptr != d.data() + d.size()) {
    v = 0;
    return NumErr::Syntax;
  }
  if (r.ec == std::errc::result_out_of_range) return NumErr::Range;
  if (r.ec != std::errc()) return NumErr::Syntax;
  return NumErr::None;
}

std::string NumErrText(std::string_view s, NumErr e) {
  return fmt::format("parsing \"{}\": {}", s, e == NumErr::Range ? "value out of range" : "invalid syntax");
}

std::string Rfc3339Millis(int64_t millis) {
  time_t secs = static_cast<time_t>(millis / 1000);
  int64_t frac = millis % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace agent::host
