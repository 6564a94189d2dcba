/*
 * Cuts the text first and then escapes the kept bytes, so the result can outgrow kLogTextMax: one
 * zero byte becomes the four characters \x00.
 */
#include "log/text.h"

#include <fmt/format.h>

#include "common/file.h"

namespace logging {

std::string LogText(std::string_view text) {
  const std::string_view head = text.substr(0, common::Utf8PrefixLength(text, kLogTextMax));
  std::string out;
  out.reserve(head.size() + 32);
  for (char ch : head) {
    // Where char is signed, UTF-8 bytes from 0x80 up would otherwise be negative and pass the test
    // for below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  // Both sizes are raw bytes, so escaping alone never adds this suffix.
  if (text.size() > head.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

}  // namespace logging
