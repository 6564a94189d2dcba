/*
 * Turns arbitrary text into one bounded line for the log: it cuts at kLogTextMax bytes without
 * splitting a UTF-8 character, escapes control bytes, and appends the full byte count when
 * something was cut.
 */
#include "agent/http/logtext.h"

#include <fmt/format.h>

#include <algorithm>

namespace agent::http {

std::string LogText(std::string_view text) {
  size_t cut = std::min(text.size(), kLogTextMax);
  if (cut < text.size()) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  }
  const std::string_view head = text.substr(0, cut);
  std::string out;
  out.reserve(head.size() + 32);
  for (char ch : head) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged, keeping UTF-8 readable; 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  if (text.size() > head.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

}  // namespace agent::http
