#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/follower.h"
#include "helpers.h"

using klogtest::appendText;
using testsupport::Eventually;
using klogtest::TempDir;
using testsupport::Eventually;

namespace {

// Runs FollowFile on its own thread and records the delivered lines.
class Following {
 public:
  explicit Following(std::string path)
      : thread_([this, path](std::stop_token st) {
          status_ = common::FollowFile(path, st, [this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
          });
          done_ = true;
        }) {}
  ~Following() { stop(); }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool waitLines(const std::vector<std::string>& want) {
    return Eventually([&] { return lines() == want; });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const common::Status& status() const { return status_; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  common::Status status_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST(FollowFile, ReadsFromTheStartThenFollowsAppends) {
  TempDir dir;
  auto path = dir.file("messages");
  appendText(path, "one\ntwo\n");
  Following f(path);
  ASSERT_TRUE(f.waitLines({"one", "two"})) << ::testing::PrintToString(f.lines());
  // A line written in pieces is delivered once, whole.
  appendText(path, "thr");
  appendText(path, "ee\n\nfour\n");
  ASSERT_TRUE(f.waitLines({"one", "two", "three", "", "four"})) << ::testing::PrintToString(f.lines());
  f.stop();
  EXPECT_TRUE(f.status().ok());
}

TEST(FollowFile, WaitsForAMissingFile) {
  TempDir dir;
  auto path = dir.file("messages");
  Following f(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.lines().empty());
  appendText(path, "born\n");
  ASSERT_TRUE(f.waitLines({"born"})) << ::testing::PrintToString(f.lines());
}

TEST(FollowFile, WaitsForAMissingDirectory) {
  TempDir dir;
  auto path = dir.file("later/messages");
  Following f(path);
  std::filesystem::create_directory(dir.file("later"));
  appendText(path, "x\n");
  ASSERT_TRUE(f.waitLines({"x"})) << ::testing::PrintToString(f.lines());
}

TEST(FollowFile, FollowsByNameAcrossRotation) {
  TempDir dir;
  auto path = dir.file("messages");
  appendText(path, "a1\n");
  Following f(path);
  ASSERT_TRUE(f.waitLines({"a1"}));

  // Renamed away: the writer still reaches the old file until the new one exists; the unfinished
  // last line of the old file is delivered when the new file takes over.
  std::filesystem::rename(path, dir.file("messages.1"));
  appendText(dir.file("messages.1"), "a2\na3-unfinished");
  ASSERT_TRUE(f.waitLines({"a1", "a2"})) << ::testing::PrintToString(f.lines());
  appendText(path, "b1\n");
  ASSERT_TRUE(f.waitLines({"a1", "a2", "a3-unfinished", "b1"})) << ::testing::PrintToString(f.lines());

  // Deleted and created again.
  std::filesystem::remove(path);
  appendText(path, "c1\n");
  ASSERT_TRUE(f.waitLines({"a1", "a2", "a3-unfinished", "b1", "c1"})) << ::testing::PrintToString(f.lines());

  // Truncated in place: read again from the start.
  { std::ofstream trunc(path, std::ios::trunc); }
  appendText(path, "d\n");
  ASSERT_TRUE(f.waitLines({"a1", "a2", "a3-unfinished", "b1", "c1", "d"})) << ::testing::PrintToString(f.lines());

  // Files beside it do not disturb the follow.
  appendText(dir.file("other"), "noise\n");
  appendText(path, "e\n");
  ASSERT_TRUE(f.waitLines({"a1", "a2", "a3-unfinished", "b1", "c1", "d", "e"}))
      << ::testing::PrintToString(f.lines());
}

TEST(FollowFile, StopsWhenAsked) {
  TempDir dir;
  Following f(dir.file("messages"));
  f.stop();
  EXPECT_TRUE(f.done());
  EXPECT_TRUE(f.status().ok());
}

}  // namespace
