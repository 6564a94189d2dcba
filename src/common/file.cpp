/*
 * Wraps POSIX and stdio calls for reading, writing and splitting text and for making directories.
 * Failures come back as return values or error texts built from errno, which has to be picked up
 * before another call can change it. ToTrimString builds on ReadFile, and the helpers share no
 * state.
 */
#include "common/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace common {

std::string ErrnoText(int err) { return std::strerror(err); }

std::string ErrnoTextLower(int err) {
  std::string s = ErrnoText(err);
  // The second letter decides: "No such file" becomes "no such file", while a text starting with
  // two capitals is taken for an acronym and kept.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A zero-byte write sets no errno and makes no progress, so without this return the loop could
    // spin forever.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

size_t Utf8PrefixLength(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With "a" followed by a two-byte character and max 2, cut moves from 2 to 1 and only
  // "a" is kept.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // continuation byte
  return cut;
}

std::optional<std::string> ReadFile(const std::string& path, std::string* err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (err) *err = "open " + path + ": " + ErrnoText(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  std::fclose(f);
  if (failed) {
    if (err) *err = "read " + path + ": " + ErrnoText(e);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ToTrimString(const std::string& path, std::string* err) {
  auto s = ReadFile(path, err);
  if (!s) return s;
  const char* ws = " \t\r\n\v\f";
  size_t b = s->find_first_not_of(ws);
  // A file of nothing but white space is a success with an empty string, not nullopt.
  if (b == std::string::npos) return std::string();
  size_t e = s->find_last_not_of(ws);
  return s->substr(b, e - b + 1);
}

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string EnsureDir(const std::string& path, mode_t mode) {
  // Each missing directory of the path is made with `mode` (less the umask); existing ones are kept.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    // The search starts at index 1 to step over a leading slash: "/a/b" yields "/a", then the
    // whole path once pos is npos.
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return "mkdir " + part + ": " + ErrnoText(errno);
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final stat confirms
  // that the path really is a directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "mkdir " + path + ": " + ErrnoText(errno);
  if (!S_ISDIR(st.st_mode)) return "mkdir " + path + ": " + ErrnoText(ENOTDIR);
  return "";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t len = end - pos;
    if (len > 0 && text[pos + len - 1] == '\r') --len;
    out.emplace_back(text, pos, len);
    // Text after the last "\n" is a line of its own, but a closing "\n" adds none: "a\n\nb" gives
    // "a", "" and "b", and "a\n" gives just "a".
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool ReadLine(FILE* f, std::string& line, size_t max, bool* cut) {
  line.clear();
  bool tooLong = false;  // the rest of the line is read and dropped
  bool any = false;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    any = true;
    const size_t n = std::strlen(buf);
    const bool end = n > 0 && buf[n - 1] == '\n';
    if (!tooLong) {
      line.append(buf, n);
      // Checked after each piece of up to 4095 bytes, so an overlong line never piles up in
      // memory; the "\n" is not counted against max.
      if (line.size() - (end ? 1 : 0) > max) {
        tooLong = true;
        line.clear();
      }
    }
    if (end) break;
  }
  if (cut) *cut = tooLong;
  if (!any) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace common
