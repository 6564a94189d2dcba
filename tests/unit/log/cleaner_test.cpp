// The log cleaner: which of the logger's files go, by age and by count.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "common/scheduler.h"
#include "log/cleaner.h"
#include "support/scratch_dir.h"
#include "support/stepping_clock.h"

using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

// In UTC this second falls on 2023-11-14, the date most of the file names below carry; file ages
// are written as offsets from it.
constexpr int64_t kStart = 1700000000;

// The stream is a temporary that closes at the end of its statement, so the write is finished
// before utimes sets the time. A write that came later would move the time back to now.
void touch(const std::string& path, int64_t mtime) {
  std::ofstream(path) << "x";
  struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimes(path.c_str(), tv);
}

// The index is whatever follows the eight date digits: 202401023 gives 3 and 2024010212 gives 12.
// A name that stops at the date has no index, which must stay distinct from index 0.
TEST(ParseLogIdx, ReadsTheLoggersNames) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
    std::optional<int64_t> want;
  } cases[] = {
      {"brenfold_202401023.log", "brenfold_", ".log", 3},
      {"brenfold_2024010212.log", "brenfold_", ".log", 12},
      {"agent_202401020.log", "agent_", ".log", 0},
      {"ab202401027.txt", "ab", ".txt", 7},
      {"brenfold_20240102.log", "brenfold_", ".log", std::nullopt},
      {"brenfold_2024012.log", "brenfold_", ".log", std::nullopt},
      {"brenfold_20240102x.log", "brenfold_", ".log", std::nullopt},
      {"brenfold_notes.log", "brenfold_", ".log", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(logging::ParseLogIdx(c.name, c.prefix, c.suffix), c.want) << c.name;
}

TEST(CleanLog, KeepsNewestIndexesWithinRetention) {
  struct Case {
    std::string prefix;
  } cases[] = {{"brenfold_"}, {"agent_"}, {"x"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ScratchDir tmp;
    SteppingClock clock(kStart);
    logging::CleanPolicy policy{tmp.path(), c.prefix, ".log", 50, 500, 7200};
    auto name = [&](int idx) { return c.prefix + "20231114" + std::to_string(idx) + ".log"; };
    // All sixteen files are 60 s old, well within 7200 s, so only the count decides. The expected
    // cut fits 500 / 50 = 10 below the highest index: 15 - 10 = 5, so 5 to 15 stay. Indexes must
    // compare as numbers, since as text 10 would sort before 5.
    for (int i = 0; i <= 15; ++i) touch(tmp.sub(name(i)), kStart - 60);
    touch(tmp.sub(c.prefix + "notes.txt"), kStart - 60);     // prefixed, not the logger's: kept
    touch(tmp.sub("other_202311140.log"), kStart - 999999);  // not prefixed: never touched
    std::filesystem::create_directory(tmp.sub(c.prefix + "dir"));
    logging::CleanLogs(policy, clock.Now());
    for (int i = 0; i <= 15; ++i) EXPECT_EQ(std::filesystem::exists(tmp.sub(name(i))), i >= 5) << i;
    EXPECT_TRUE(std::filesystem::exists(tmp.sub(c.prefix + "notes.txt")));
    EXPECT_TRUE(std::filesystem::exists(tmp.sub("other_202311140.log")));
    EXPECT_TRUE(std::filesystem::exists(tmp.sub(c.prefix + "dir")));
  }
}

TEST(CleanLog, RetentionRemovesEvenTheNewestAndHasAFloor) {
  ScratchDir tmp;
  SteppingClock clock(kStart);
  // size 0 is taken as 50; a retention of 60 s is raised to an hour
  logging::CleanPolicy policy{tmp.path(), "brenfold_", "", 0, 500, 60};
  // One second on either side of the 3600 s floor: index 9 goes although it is the highest, index
  // 8 stays.
  touch(tmp.sub("brenfold_202311149.log"), kStart - 3601);
  touch(tmp.sub("brenfold_202311148.log"), kStart - 3599);
  // The suffix is empty here, so this name is a candidate too, and age removes it although it
  // holds no index.
  touch(tmp.sub("brenfold_old.txt"), kStart - 4000);
  logging::CleanLogs(policy, clock.Now());
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("brenfold_202311149.log")));
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("brenfold_202311148.log")));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("brenfold_old.txt")));
}

// The pass reads and removes files: it runs on a worker, so that a stalled disk holds no other job.
TEST(CleanLog, JobRunsOffTheTimingThread) {
  ScratchDir tmp;
  touch(tmp.sub("brenfold_202311149.log"), kStart);  // long past the retention by the real clock
  common::Scheduler sched;
  // The callback reads tmp by reference, so tmp is declared before the scheduler and the job and
  // outlives both.
  auto job = logging::StartCleanLog(sched, [&] { return logging::CleanPolicy{tmp.path(), "brenfold_", "", 0, 0, 3600}; });
  ASSERT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(tmp.sub("brenfold_202311149.log")); }));
  EXPECT_EQ(sched.Workers(), 1u);
}

// An empty prefix would match any name, so it has to switch the cleaning off, even for a file far
// past its retention.
TEST(CleanLog, NothingWithoutPrefix) {
  ScratchDir tmp;
  SteppingClock clock(kStart);
  touch(tmp.sub("202311149.log"), kStart - 999999);
  logging::CleanLogs(logging::CleanPolicy{tmp.path(), "", "", 0, 0, 10}, clock.Now());
  EXPECT_TRUE(std::filesystem::exists(tmp.sub("202311149.log")));
}

}  // namespace
