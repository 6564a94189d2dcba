/*
 * Reads whole files into reusable buffers, cuts text at white space and formats times. SplitFields
 * does the cutting and yields views, which stay usable only as long as the text they point into;
 * Fields builds on it and returns copies that outlive the text.
 */
#include "agent/host/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/file.h"

namespace agent::host {

common::Status ReadProcFile(const char* path, std::string& buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Status::Error(fmt::format("open {}: {}", path, common::ErrnoText(errno)));
  if (buf.capacity() < 4096) buf.reserve(4096);
  // Opens the whole allocation to read(), so a buffer grown by an earlier call is filled without
  // allocating again.
  buf.resize(buf.capacity());
  size_t len = 0;
  for (;;) {
    // Must precede the read: with no room left, read() would be asked for 0 bytes, return 0 and
    // look like the end of the file.
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may change errno.
      int e = errno;
      ::close(fd);
      buf.clear();
      return common::Status::Error(fmt::format("read {}: {}", path, common::ErrnoText(e)));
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

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  SplitFields(s, words);
  return {words.begin(), words.end()};
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Rfc3339Millis(int64_t millis) {
  time_t secs = static_cast<time_t>(millis / 1000);
  int64_t frac = millis % 1000;
  // Division truncates toward zero, so -1 ms gives 0 seconds and -1; this turns it into second -1
  // and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // 120 ms becomes ".120", then ".12"; a nonzero fraction guarantees that the trimming stops at a
  // digit.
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
    // The sign is kept apart so both parts print as positive numbers: -12600 seconds gives
    // "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace agent::host
