// Small text helpers for the kernel-file readers: cheap whole-file reads into reused buffers,
// splitting at white space without copies. Numbers are parsed by common/numbers.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::host {

// Reads the whole file into `buf` (resized to the content; its capacity is kept for the next call).
common::Status ReadProcFile(const char* path, std::string& buf);
inline common::Status ReadProcFile(const std::string& path, std::string& buf) {
  return ReadProcFile(path.c_str(), buf);
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits `s` at runs of white space into `out` (cleared first); views point into `s`.
void SplitFields(std::string_view s, std::vector<std::string_view>& out);

// The same as copies, for callers that keep the words.
std::vector<std::string> Fields(std::string_view s);

std::string_view TrimSpace(std::string_view s);

// Non-empty and only the digits 0-9.
bool IsDigits(std::string_view s);

// Calls fn(line) for every line of `text` without its line end; a last line without "\n" counts.
template <class F>
void ForEachLine(std::string_view text, F&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// RFC 3339 local time with fractional seconds (trailing zeros dropped) and zone offset ("Z" for UTC).
std::string Rfc3339Millis(int64_t millis);

}  // namespace agent::host
