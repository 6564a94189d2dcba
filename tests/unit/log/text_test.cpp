#include <gtest/gtest.h>

#include "log/text.h"

using logging::LogText;

// Outside texts in log lines: control bytes escaped so no caller can start a line, 1 KiB at most.
TEST(LogText, EscapesControlBytesAndKeepsOneKibibyte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain [text] {\"a\":1}", "plain [text] {\"a\":1}"},
      {"a\r\nb\nc\rd\te", "a\\r\\nb\\nc\\rd\\te"},
      {std::string("nul\0x", 5) + "\x1b[31m\x7f", "nul\\x00x\\x1b[31m\\x7f"},
      {"\xE4\xB8\xAD back\\slash", "\xE4\xB8\xAD back\\slash"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + "... (1025 bytes)"},
      {std::string(2000, '\n'), [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\\n";
         return s + "... (2000 bytes)";
       }()},
      // a cut inside a character moves back to its start
      {std::string(1023, 'a') + "\xE4\xB8\xAD", std::string(1023, 'a') + "... (1026 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.out) << c.in.substr(0, 40);
}
