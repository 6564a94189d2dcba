/*
 * Checks the file helpers against a real pipe, in-memory streams and a temporary directory tree.
 * Each test makes its own input and shares nothing with the others. Failures are compared in the
 * form each helper reports them: an errno number from WriteAll, a message from EnsureDir and a
 * false return from ReadLine at the end of input.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file.h"

// For "a€b" a limit of 3 would cut after two of the euro sign's three bytes, so the length drops
// back to 1; a limit of 4 lets the whole sign in.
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

TEST(ReadLine, LinesOverTheLimitAreReadToTheirEndAndDropped) {
  const std::string longLine(10000, 'x');  // longer than the reader's buffer
  const std::string text = "abc\nabcd\r\n" + longLine + "\nok\nlast";
  FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(f, nullptr);
  struct Want {
    std::string line;
    bool cut;
  };
  const Want want[] = {{"abc", false}, {"abcd", true}, {"", true}, {"ok", false}, {"last", false}};
  std::string line;
  bool cut = false;
  for (const auto& w : want) {
    // The limit is 3 bytes except for "last", where it is 4, so that a final line without a
    // newline comes back whole. "abcd" is one byte over and is cut.
    ASSERT_TRUE(common::ReadLine(f, line, 3 + (w.line == "last" ? 1 : 0), &cut)) << w.line;
    EXPECT_EQ(line, w.cut ? "" : w.line);
    EXPECT_EQ(cut, w.cut) << w.line;
  }
  EXPECT_FALSE(common::ReadLine(f, line, 3, &cut));
  std::fclose(f);

  // Without a limit any length is read whole.
  f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(common::ReadLine(f, line));
  EXPECT_EQ(line, longLine);
  std::fclose(f);
}

TEST(EnsureDir, MissingDirectoriesGetTheModeAndExistingOnesAreKept) {
  char tmpl[] = "/tmp/ensuredir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // The umask takes bits out of the mode given to mkdir, so a umask of 077 would turn 0750 into
  // 0700 and fail the comparison below.
  const mode_t old = ::umask(0);
  EXPECT_EQ(common::EnsureDir(base + "/a/b", 0750), "");
  // The mode differs on purpose: the loop below still expects 0750, so this call must leave the
  // directory as it is.
  EXPECT_EQ(common::EnsureDir(base + "/a/b", 0700), "") << "an existing directory is fine";
  ::umask(old);
  struct stat st;
  for (const char* sub : {"/a", "/a/b"}) {
    ASSERT_EQ(::stat((base + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
  }
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing parent keeps its mode";
  { FILE* f = std::fopen((base + "/file").c_str(), "w"); std::fclose(f); }
  EXPECT_EQ(common::EnsureDir(base + "/file"), "mkdir " + base + "/file: Not a directory");
  EXPECT_NE(common::EnsureDir(base + "/file/sub"), "");
  std::filesystem::remove_all(base);
}
