/*
 * Checks the texts made from points in time, in Go's default layout and in RFC 3339, under several
 * time zones. The zone is process-wide state held in TZ, so the fixture saves it before each test
 * and puts it back afterwards, and the tests switch it between cases. Expected texts are all
 * derived from one fixed instant, kBase.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "common/timetext.h"

using namespace std::chrono;

namespace {

// Runs the body with TZ set to a POSIX zone rule (no zone database needed), then restores it.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied, because a later setenv may invalidate the pointer getenv returned.
    if (tz) oldTz_ = tz;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so the flag decides
    // between restoring and removing it.
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // POSIX rules count hours west of Greenwich as positive, so "CST-8" is eight hours ahead of UTC
  // and prints +0800. Without tzset the C library could go on using the former zone.
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

// 2024-01-02 08:04:05 UTC
const common::SysTime kBase = common::SysTime(seconds(1704182645));

}  // namespace

TEST_F(ZoneTest, GoDefaultText) {
  struct Case {
    const char* tz;
    // Trailing zeros of the fraction are dropped, and the point with them when it is 0: 500000000
    // ns prints as .5.
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {"CST-8", nanoseconds(123456789), "2024-01-02 16:04:05.123456789 +0800 CST"},
      {"CST-8", nanoseconds(500000000), "2024-01-02 16:04:05.5 +0800 CST"},
      {"CST-8", nanoseconds(0), "2024-01-02 16:04:05 +0800 CST"},
      {"UTC0", nanoseconds(1000), "2024-01-02 08:04:05.000001 +0000 UTC"},
      {"<-0330>3:30", nanoseconds(0), "2024-01-02 04:34:05 -0330 -0330"},
      {"EST5", nanoseconds(0), "2024-01-02 03:04:05 -0500 EST"},
  };
  for (auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(common::GoTimeText(kBase + duration_cast<system_clock::duration>(c.frac)), c.want) << c.tz;
  }
}

TEST_F(ZoneTest, MonotonicReadingSinceProcessStart) {
  zone("UTC0");
  // The m= suffix is the distance from ProcessStart, so 1500 ms after it reads +1.500000000, with
  // nine digits kept.
  auto mono = common::ProcessStart() + milliseconds(1500);
  EXPECT_EQ(common::GoTimeText(kBase, mono), "2024-01-02 08:04:05 +0000 UTC m=+1.500000000");
  EXPECT_TRUE(std::regex_match(common::NowGoTimeText(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC m=\+\d+\.\d{9})")))
      << common::NowGoTimeText();
}

TEST_F(ZoneTest, Rfc3339) {
  struct Case {
    const char* tz;
    const char* whole;
    const char* nano;
  } cases[] = {
      {"CST-8", "2024-01-02T16:04:05+08:00", "2024-01-02T16:04:05.25+08:00"},
      {"UTC0", "2024-01-02T08:04:05Z", "2024-01-02T08:04:05.25Z"},
      {"<-0330>3:30", "2024-01-02T04:34:05-03:30", "2024-01-02T04:34:05.25-03:30"},
  };
  for (auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(common::RFC3339(1704182645), c.whole) << c.tz;
    EXPECT_EQ(common::RFC3339Nano(kBase + milliseconds(250)), c.nano) << c.tz;
  }
  zone("UTC0");
  // One nanosecond before the whole second must borrow from it: second 05 becomes 04 with the
  // fraction .999999999.
  EXPECT_EQ(common::RFC3339Nano(kBase - nanoseconds(1)), "2024-01-02T08:04:04.999999999Z");
}
