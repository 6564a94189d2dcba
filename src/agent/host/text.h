// Small text helpers for the kernel-file readers: cheap whole-file reads into reused buffers,
// splitting at white space without copies, and number parsing with the usual error texts.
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

std::string_view TrimSpace(std::string_view s);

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

enum class NumErr { None, Syntax, Range };

// Decimal parsing. On a syntax error the value is 0; on overflow it is the type's limit in the
// direction of the sign (what the conversion yields, for callers that keep it).
NumErr ParseUint64(std::string_view s, uint64_t& v);
NumErr ParseInt64(std::string_view s, int64_t& v);
NumErr ParseDouble(std::string_view s, double& v);

// `parsing "x": invalid syntax` / `parsing "x": value out of range`.
std::string NumErrText(std::string_view s, NumErr e);

// RFC 3339 local time with fractional seconds (trailing zeros dropped) and zone offset ("Z" for UTC).
std::string Rfc3339Millis(int64_t millis);

}  // namespace agent::host
