#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/file.h"

TEST(Utf8PrefixLength, NeverEndsInsideACharacter) {
  const std::string e = "\xc3\xa9";          // é, two bytes
  const std::string euro = "\xe2\x82\xac";   // €, three bytes
  struct Case {
    std::string text;
    size_t max, want;
  } cases[] = {
      {"abc", 5, 3},         {"abcdef", 4, 4},     {"ab" + e, 3, 2},  {"ab" + e, 4, 4},
      {"a" + euro + "b", 2, 1}, {"a" + euro + "b", 3, 1}, {"a" + euro + "b", 4, 4}, {euro, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Utf8PrefixLength(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(WriteAll, WritesEverythingOrReportsTheError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(common::WriteAll(p[1], "hello"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "hello");
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(common::WriteAll(p[1], "x"), EBADF);
}
