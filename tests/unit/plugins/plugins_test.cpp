/*
 * Tests how the JSON a plugin prints becomes samples and how PluginScheduler times the runs of a
 * plugin. The decoding tests check values, entry counts and the offset of the first error. The
 * scheduler tests pass a callback that notes the time of each run and stops the scheduler from
 * inside after a few. They replace the process-wide default clock, and one also the thread
 * starter, so each change has to be undone before the next test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/plugins/plugin.h"
#include "common/clock.h"
#include "support/stepping_clock.h"

using agent::plugins::decodeNumeric;
using agent::plugins::decodeText;
using agent::plugins::PluginItem;
using agent::plugins::PluginScheduler;

namespace {

// Where an entry spells Value twice the later key wins: 3 in the second entry, 5 in the third.
// null and {} still add an entry with default fields, so positions in out match those in the
// input.
TEST(DecodeNumeric, KeysAnyCaseExactKeyFirstLaterKeyWins) {
  agent::sample::MetricList out;
  auto [n, err] = decodeNumeric(
      R"([{"value":1.5,"TAGS":"a=b","metrictype":"gauge","Other":1},
          {"Value":2,"value":3},
          {"vAlUe":4,"Value":5},
          null,
          {}])",
      out);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(n, 5u);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].value(), 1.5);
  EXPECT_EQ(out[0].tags(), "a=b");
  EXPECT_EQ(out[0].metrictype(), "gauge");
  EXPECT_EQ(out[1].value(), 3);
  EXPECT_EQ(out[2].value(), 5);
  EXPECT_EQ(out[3].value(), 0);
  EXPECT_EQ(out[4].tags(), "");
}

// A wrong field or entry does not end the decoding: the count covers the whole list, 3 when only
// the middle entry is bad. A text that is not a JSON list yields 0.
TEST(DecodeNumeric, Failures) {
  struct Case {
    const char* text;
    size_t decoded;
  } cases[] = {
      {"not json", 0},
      {"", 0},
      {R"({"Value":1})", 0},
      {R"([{"Value":"1"}])", 1},
      {R"([{"Value":1},{"Timestamp":1.5},{"Value":3}])", 3},
      {R"([1,{"Value":2}])", 2},
      {R"([{"Frequency":"60"}])", 1},
      {R"([{"Tags":5}])", 1},
  };
  for (const auto& c : cases) {
    agent::sample::MetricList out;
    auto [n, err] = decodeNumeric(c.text, out);
    EXPECT_FALSE(err.ok()) << c.text;
    EXPECT_EQ(n, c.decoded) << c.text;
  }
  // The fields that do have the right type are still filled.
  agent::sample::MetricList out;
  decodeNumeric(R"([{"Value":"1","Tags":"k=v"},{"Value":7}])", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].tags(), "k=v");
  EXPECT_EQ(out[1].value(), 7);
}

TEST(DecodeText, StringValues) {
  agent::plugins::TextMetricList out;
  auto [n, err] = decodeText(R"([{"VALUE":"up","tags":"t=1","Timestamp":5}])", out);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(out[0].value(), "up");
  EXPECT_EQ(out[0].tags(), "t=1");
  EXPECT_EQ(out[0].timestamp(), 5);
  // A text list is strict in the other direction: a number is not turned into text.
  EXPECT_FALSE(decodeText(R"([{"Value":3}])", out).second.ok());
  EXPECT_FALSE(decodeText("oops", out).second.ok());
}

// A plugin author is shown the line of the output a decoding error is about: the offset must land
// on the offending key or entry, also past entries and lines that decode well.
TEST(Decode, ErrorPointsAtTheOffendingPlace) {
  struct Case {
    const char* name;
    int reportType;  // 0 numbers, 1 texts
    std::string text;
    const char* wantAt;  // the output from the offset on starts with this
    size_t wantLine;     // 1-based
  } cases[] = {
      {"value of the wrong type", 0, "[{\"Value\":1,\"Tags\":\"a\"},\n {\"Tags\":\"b\", \"Value\":\"x\"}]", "\"Value\":\"x\"", 2},
      {"key in another case", 0, "[\n{\"vALUE\":\"x\"}\n]", "\"vALUE\"", 2},
      {"escaped key", 0, "[{\"Value\":1},{\"Val\\u0075e\":true}]", "\"Val\\u0075e\"", 1},
      {"the first wrong key of an entry", 0, "[{\"Tags\":{\"x\":[1,\"Value\"]},\n\"Value\":\"n\"}]", "\"Tags\"", 1},
      {"a fraction for an integer", 0, "[{\"Value\":1},\n{\"Value\":2,\n \"Timestamp\":1.5}]", "\"Timestamp\"", 3},
      {"an entry that is no object", 0, "[{\"Value\":1},\n  5, {\"Value\":2}]", "5", 2},
      {"a text entry", 0, "[{\"Value\":1},\n\"x,y\",\n{\"Value\":\"z\"}]", "\"x,y\"", 2},
      {"not JSON", 0, "[{\"Value\":1},\n{\"Value\": tru}]", "}", 2},
      {"cut short", 0, "[{\"Value\":1},\n{\"Value\":2", "", 2},
      {"a document that is no list", 0, "\n\n  {\"Value\":1}", "{\"Value\":1}", 3},
      {"a number in a text list", 1, "[{\"Value\":\"up\"},\n{\"Value\":3}]", "\"Value\":3", 2},
  };
  for (const auto& c : cases) {
    // Starts at npos so that a decoder which reports an error without setting the offset is caught
    // below.
    size_t at = std::string::npos;
    common::Status err;
    if (c.reportType == 0) {
      agent::sample::MetricList out;
      err = decodeNumeric(c.text, out, &at).second;
    } else {
      agent::plugins::TextMetricList out;
      err = decodeText(c.text, out, &at).second;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    ASSERT_NE(at, std::string::npos) << c.name;
    // The offset may equal the size: output that is cut short has its error at the very end.
    ASSERT_LE(at, c.text.size()) << c.name;
    // Compares only the start of the rest. For the broken word tru the place is the brace, the
    // first byte that cannot continue it. An empty wantAt matches anywhere, so there the line
    // number decides.
    EXPECT_TRUE(c.text.compare(at, std::strlen(c.wantAt), c.wantAt) == 0)
        << c.name << ": at " << at << ": " << c.text.substr(at);
    EXPECT_EQ(1 + std::count(c.text.begin(), c.text.begin() + static_cast<long>(at), '\n'), long(c.wantLine))
        << c.name;
  }
  // Without an error the offset is left alone.
  size_t at = 42;
  agent::sample::MetricList out;
  EXPECT_TRUE(decodeNumeric("[{\"Value\":1}]", out, &at).second.ok());
  EXPECT_EQ(at, 42u);
}

// The first entry that is not null decides, whatever follows it. An empty list, a sample without
// Value and unreadable text all count as numbers, 0.
TEST(GuessReportType, TextsWhenTheFirstSampleCarriesATextValue) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {R"([{"Value":"up"},{"Value":3}])", 1},
      {R"([{"value":3},{"Value":"up"}])", 0},
      {R"([null,{"VALUE":"x"}])", 1},
      {R"([{"Value":1,"vaLue":"x"}])", 1},  // the decoders take the last key that names Value
      {R"([{"Value":"x","value":1}])", 0},
      {R"([{"Tags":"a"}])", 0},
      {R"([])", 0},
      {"oops", 0},
      {R"({"Value":"x"})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::plugins::GuessReportType(c.text), c.want) << c.text;
}

TEST(FileMD5, KnownDigests) {
  char tmpl[] = "/tmp/md5-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; each case opens the path again and truncates it.
  close(fd);
  struct Case {
    std::string content;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(200000, 'a'), "561b1994f6baacd6e5eaf4baaa12849f"},
  };
  for (const auto& c : cases) {
    { std::ofstream(tmpl, std::ios::trunc | std::ios::binary) << c.content; }
    auto [sum, err] = agent::plugins::fileMD5(tmpl);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(sum, c.md5) << c.content.size();
  }
  unlink(tmpl);
  // The file is gone now, and that must be an error, not the digest of an empty file.
  EXPECT_FALSE(agent::plugins::fileMD5(tmpl).second.ok());
}

// Virtual time: every pause passes at once, so a scheduler runs its ticks back to back.
class SchedulerTest : public ::testing::Test {
 protected:
  // The default clock is shared by the whole process, so TearDown sets it back to the real one for
  // the tests that follow.
  void SetUp() override { common::SetDefaultClock(clock_); }
  void TearDown() override { common::SetDefaultClock(nullptr); }
  std::shared_ptr<testsupport::SteppingClock> clock_ = std::make_shared<testsupport::SteppingClock>();
};

// Only the frequency matters to these tests; the callbacks take the place of running the script.
PluginItem every(int64_t seconds) {
  PluginItem p;
  p.set_id(7);
  p.set_frequency(seconds);
  p.set_scriptname("tick.sh");
  return p;
}

TEST_F(SchedulerTest, FirstRunOnePeriodAfterTheOffsetThenEveryPeriod) {
  // Repeated because the offset may differ between schedulers, and the limits below must hold for
  // whichever is chosen.
  for (int round = 0; round < 20; ++round) {
    std::vector<int64_t> runs;
    std::atomic<bool> finished{false};
    const int64_t start = clock_->NowMillis();
    // The callback needs the scheduler before s has been assigned. The pointer is filled in before
    // Schedule, so no run can see it as null.
    PluginScheduler* self = nullptr;
    auto s = std::make_unique<PluginScheduler>(every(60), [&](const PluginItem& p) {
      EXPECT_EQ(p.frequency(), 60);
      runs.push_back(clock_->NowMillis() - start);
      if (runs.size() == 3) {
        // Called from within a run, so the stop must not wait for that run to end.
        self->Stop();
        finished = true;
      }
    });
    self = s.get();
    s->Schedule();
    ASSERT_TRUE(testsupport::Eventually([&] { return finished.load(); }, std::chrono::seconds(30)))
        << "the third run never came (round " << round << ")";
    // The callback holds runs and finished by reference, so the scheduler is destroyed before
    // them.
    s.reset();
    ASSERT_EQ(runs.size(), 3u);
    // An offset of 0 to 59 whole seconds plus one period of 60 s puts the first run between 60 and
    // 119 s after the start.
    EXPECT_GE(runs[0], 60'000);
    EXPECT_LT(runs[0], 120'000);
    EXPECT_EQ(runs[0] % 1000, 0);
    EXPECT_EQ(runs[1] - runs[0], 60'000);
    EXPECT_EQ(runs[2] - runs[1], 60'000);
  }
}

// Counted from the first run, ticks fall due at 10, 20 and 30 s while it lasts until 35 s. They
// become one run at 35 s, and the next come at 40 and 50 s, since the schedule does not shift to
// the end of the long run.
TEST_F(SchedulerTest, TicksDuringALongRunCollapseIntoOne) {
  std::vector<int64_t> runs;
  std::atomic<bool> finished{false};
  PluginScheduler* self = nullptr;
  PluginScheduler s(every(10), [&](const PluginItem&) {
    runs.push_back(clock_->NowMillis());
    if (runs.size() == 1) clock_->Advance(std::chrono::seconds(35));  // overruns three ticks
    if (runs.size() == 4) {
      self->Stop();
      finished = true;
    }
  });
  self = &s;
  s.Schedule();
  ASSERT_TRUE(testsupport::Eventually([&] { return finished.load(); }, std::chrono::seconds(30)))
      << "the fourth run never came";
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1] - runs[0], 35'000);  // the one pending tick runs at once
  EXPECT_EQ(runs[2] - runs[0], 40'000);  // then back on the schedule
  EXPECT_EQ(runs[3] - runs[0], 50'000);
}

TEST_F(SchedulerTest, StopBeforeTheFirstTickAndNoPeriod) {
  std::atomic<int> calls{0};
  {
    // A period of zero or less must start no runs at all; under virtual time such a loop would
    // never pause.
    PluginScheduler s(every(0), [&](const PluginItem&) { ++calls; });
    s.Schedule();
  }
  {
    PluginScheduler s(every(-5), [&](const PluginItem&) { ++calls; });
    s.Schedule();
  }
  {
    // A real clock: the scheduler sleeps through its offset and first period; the stop must end it
    // at once.
    common::SetDefaultClock(nullptr);
    // The first run is at least an hour away, so a stop that waited for the sleep to end would
    // hang the test.
    PluginScheduler s(every(3600), [&](const PluginItem&) { ++calls; });
    s.Schedule();
    s.Stop();
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(SchedulerTest, RefusedThreadIsNoCrashAndALaterScheduleStartsIt) {
  agent::plugins::SetSpawn([](std::function<void()>) -> std::thread {
    // The same exception std::thread throws when the system has no thread to give. Schedule must
    // turn it into false.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  std::atomic<int> calls{0};
  PluginScheduler s(every(10), [&](const PluginItem&) { ++calls; });
  EXPECT_FALSE(s.Schedule());
  // Brings back the normal way to start threads, so the next call on the same scheduler can
  // succeed.
  agent::plugins::SetSpawn(nullptr);
  EXPECT_TRUE(s.Schedule());
  EXPECT_TRUE(testsupport::Eventually([&] { return calls > 0; }));
  EXPECT_TRUE(s.Schedule()) << "already running";
  s.Stop();
}

// The wall clock is stepped during a run (either way): the next runs still come one period apart
// on the monotonic clock, neither an hour late nor at once.
TEST(SchedulerClock, WallClockStepNeitherDelaysNorHurriesTheNextRun) {
  for (int64_t step : {-3600'000LL, 3600'000LL}) {
    SCOPED_TRACE(step);
    auto clock = std::make_shared<testsupport::SteppingClock>(1700000000, testsupport::SteppingClock::Auto);
    common::SetDefaultClock(clock);
    std::vector<int64_t> mono;
    std::atomic<bool> finished{false};
    PluginScheduler* self = nullptr;
    auto s = std::make_unique<PluginScheduler>(every(10), [&](const PluginItem&) {
      // Read from the monotonic clock, because a difference of wall times would contain the step
      // itself.
      mono.push_back(clock->MonoMillis());
      // Stepped by an hour while the next run is still to be planned. Timed by the wall clock,
      // that run would come about an hour late after the step back and at once after the step
      // forward.
      if (mono.size() == 1) clock->Step(std::chrono::milliseconds(step));
      if (mono.size() == 3) {
        self->Stop();
        finished = true;
      }
    });
    self = s.get();
    s->Schedule();
    ASSERT_TRUE(testsupport::Eventually([&] { return finished.load(); }));
    // The scheduler goes first, so that it does not see the default clock change under it.
    s.reset();
    common::SetDefaultClock(nullptr);
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_EQ(mono[1] - mono[0], 10'000);
    EXPECT_EQ(mono[2] - mono[1], 10'000);
  }
}

}  // namespace
