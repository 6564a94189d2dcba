/*
 * Checks the path of a kernel log line from text to metric sample: parsing the line and its time,
 * matching the message against the rules, queueing the hit and turning hits into samples. The rule
 * cache, the KlogConfInited flag, the hit list and the default clock are process-wide, so fixtures
 * set them before a test and put them back afterwards. The watcher tests run CollectKernelLog on
 * its own thread and observe it through the hit list and the record file. Rules, flag and any
 * hand-moved clock are therefore set up before that thread starts, and the thread is joined before
 * they are reset.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/klog/rules.h"
#include "agent/klog/collector.h"
#include "agent/klog/reader.h"
#include "common/clock.h"
#include "common/file.h"
#include "helpers.h"
#include "support/stepping_clock.h"

using agent::klog::analysisKlogString;
using agent::klog::errorKeywordMatch;
using agent::klog::formatTime;
using agent::klog::KernelLogCollector;
using agent::klog::readRecordTime;
using agent::klog::writeRecordTime;
using klogtest::appendText;
using klogtest::TempDir;
using testsupport::Eventually;
using testsupport::SteppingClock;

namespace {

// Builds expected times with timegm, which ignores TZ, so they do not depend on the zone a fixture
// sets. struct tm counts years from 1900 and months from 0, hence the two subtractions.
int64_t utc(int year, int mon, int day, int h, int m, int s) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Runs a test in a zone three hours east of UTC, with "now" in the given year.
class LocalTimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned. hadTz_ keeps an unset variable apart from one set to an empty text, so TearDown
    // can restore either.
    const char* tz = std::getenv("TZ");
    if (tz) oldTz_ = tz;
    hadTz_ = tz != nullptr;
    // POSIX zone offsets count westward, so the -3 here means three hours ahead of UTC. The C
    // library takes up the changed variable through tzset.
    setenv("TZ", "<+03>-3", 1);
    tzset();
    // The log lines carry no year. The expected values below are all in 2031, which the parser can
    // get from this clock alone.
    common::SetDefaultClock(std::make_shared<testsupport::SteppingClock>(utc(2031, 6, 1, 12, 0, 0)));
  }
  void TearDown() override {
    common::SetDefaultClock(nullptr);
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Converts a wall time in the fixture's zone to a UTC timestamp: 10:00:00 local is 07:00:00 UTC,
  // so three hours are taken off.
  static int64_t local2031(int mon, int day, int h, int m, int s) {
    return utc(2031, mon, day, h, m, s) - 3 * 3600;
  }

 private:
  std::string oldTz_;
  bool hadTz_ = false;
};

using AnalysisKlogString = LocalTimeFixture;

// 2031 is not a leap year: Feb 29 is still accepted and lands on March 1, while Feb 30 is refused.
// The program word must be exactly "kernel:", so "kernelx:" and "kern:" are not kernel lines. A
// leading stamp such as [12345.678901] is cut from the message when it is a single word.
TEST_F(AnalysisKlogString, KernelLinesAndOthers) {
  struct Case {
    const char* line;
    bool kernel;
    int64_t time;
    const char* message;
  } cases[] = {
      {"Jan 15 10:00:00 host kernel: [12345.678901] EXT4-fs error", true, local2031(1, 15, 10, 0, 0),
       "EXT4-fs error"},
      // A one-digit day is padded; the blank-padded uptime stamp falls apart into words and stays.
      {"Jan  5 10:00:00 host kernel: [  123.456] text", true, local2031(1, 5, 10, 0, 0), "[  123.456] text"},
      {"Mar  9 07:08:09 web-1 kernel: plain  message", true, local2031(3, 9, 7, 8, 9), "plain  message"},
      {"Dec 31 23:59:59 host kernel: late", true, local2031(12, 31, 23, 59, 59), "late"},
      {"Feb 29 01:00:00 host kernel: leap", true, local2031(3, 1, 1, 0, 0), "leap"},
      {"Jan 15 10:00:00 host kernel:", false, 0, ""},
      // Nothing after the program word: a kernel line without message.
      {"Jan 15 10:00:00 host kernel: ", true, local2031(1, 15, 10, 0, 0), ""},
      {"Jan  5 10:00:00 host kernel:", true, local2031(1, 5, 10, 0, 0), ""},
      {"Jan 15 10:00:00 host kernel: [12.5]", true, local2031(1, 15, 10, 0, 0), ""},
      {"Jan 15 10:00:00 host sshd[123]: Accepted publickey", false, 0, ""},
      {"Jan 15 10:00:00 host kernelx: spoofed", false, 0, ""},
      {"Jan 15 10:00:00 host kern: short", false, 0, ""},
      {"2031-01-15T10:00:00+03:00 host kernel: iso layout is not ours", false, 0, ""},
      {"Foo 15 10:00:00 host kernel: bad month", false, 0, ""},
      {"Feb 30 10:00:00 host kernel: bad day", false, 0, ""},
      {"Jan 15 24:00:00 host kernel: bad hour", false, 0, ""},
      {"Jan 15 10:0:00 host kernel: one-digit minute", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = analysisKlogString(c.line);
    // Fatal on purpose: if the parser refused a line that should pass, or the reverse, the reads
    // of the optional below would not fit the case.
    ASSERT_EQ(got.has_value(), c.kernel) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->timeStamp, c.time) << c.line;
    EXPECT_EQ(got->message, c.message) << c.line;
    EXPECT_EQ(got->facility, "kernel") << c.line;
  }
}

using FormatTime = LocalTimeFixture;

// The month is matched without regard to case but must have three letters, one-digit days and
// hours are fine, and a fraction of a second is dropped: "00:00:00.123" gives 00:00:00. Other text
// after the seconds, as in "10:00:00x", is an error, as is a day the month does not have.
TEST_F(FormatTime, CurrentYearLocalWallTime) {
  struct Case {
    const char* month;
    const char* day;
    const char* clock;
    bool ok;
    int64_t want;
  } cases[] = {
      {"Jan", "15", "10:00:00", true, local2031(1, 15, 10, 0, 0)},
      {"jan", "5", "9:05:07", true, local2031(1, 5, 9, 5, 7)},
      {"Oct", "1", "00:00:00.123", true, local2031(10, 1, 0, 0, 0)},
      {"January", "15", "10:00:00", false, 0},
      {"Jan", "0", "10:00:00", false, 0},
      {"Apr", "31", "10:00:00", false, 0},
      {"Jan", "15", "10:60:00", false, 0},
      {"Jan", "15", "10:00:00x", false, 0},
      {"Jan", "", "10:00:00", false, 0},
  };
  for (const auto& c : cases) {
    auto [when, err] = formatTime(c.month, c.day, c.clock);
    EXPECT_EQ(err.ok(), c.ok) << c.month << " " << c.day << " " << c.clock << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(when, c.want) << c.month << " " << c.day << " " << c.clock;
    }
  }
}

// Loads rules into the process-wide cache and clears the hit list around each test.
class RulesFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  // Ids run from 1 in list order, and the tests rely on that order because the first matching rule
  // wins.
  static void loadRules(std::initializer_list<std::pair<const char*, const char*>> rules) {
    telvar3::KernelLogConfResponse resp;
    int64_t id = 1;
    for (const auto& [name, shortName] : rules) {
      auto* k = resp.add_klogconfs();
      k->set_id(id++);
      k->set_name(name);
      k->set_shortname(shortName);
    }
    // The returned count includes rules whose pattern does not compile, as the tests with an
    // unclosed parenthesis show. A failed ASSERT here leaves this helper but not the calling test.
    ASSERT_EQ(agent::klog::KlogConfPointer().UpdateKlogConfCache(resp), static_cast<int64_t>(rules.size()));
  }
  // Runs before and after each test, so neither leftovers from an earlier test nor this test's own
  // rules and hits leak into another.
  static void reset() {
    agent::klog::KlogConfPointer().Clear();
    agent::klog::KlogConfInited = false;
    // The collector is itself the lock that guards Items; the guard is held until the function
    // returns.
    std::lock_guard lk(KernelLogCollector());
    KernelLogCollector().Items.clear();
  }
};

using KlogRules = RulesFixture;

// A hit with no rule behind it yields no sample, yet it is still consumed: one entry goes in and
// the list is empty after KernelLog.
TEST_F(KlogRules, NoRulesNoHitsNoSamples) {
  KernelLogCollector().appendData("EXT4-fs error");
  EXPECT_EQ(errorKeywordMatch("EXT4-fs error", agent::klog::KlogConfPointer().GetItems()).first, false);
  EXPECT_TRUE(agent::klog::KernelLog().empty());
  EXPECT_TRUE(KernelLogCollector().Items.empty());
}

// A response without rules returns 0 and leaves the cached rule in place instead of wiping it.
TEST_F(KlogRules, EmptyResponseKeepsTheRules) {
  loadRules({{"EXT4-fs error", "ext4"}});
  telvar3::KernelLogConfResponse empty;
  empty.set_sessionid("s-1");
  EXPECT_EQ(agent::klog::KlogConfPointer().UpdateKlogConfCache(empty), 0);
  auto items = agent::klog::KlogConfPointer().GetItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Name, "EXT4-fs error");
  EXPECT_EQ(items[0]->ShortName, "ext4");
}

// The first message also contains "error", but the more specific I/O rule stands earlier and wins.
// A pattern that does not compile is not tried as plain text either: the message starting with
// "(unclosed" has no hit. The returned name is the pattern, not the short name.
TEST_F(KlogRules, FirstMatchingRuleWinsAndBadPatternsAreSkipped) {
  loadRules({{"(unclosed", "bad"}, {R"(I/O error, dev \w+)", "io"}, {"error", "any"}, {"(?i)oom", "oom"}});
  struct Case {
    const char* message;
    bool hit;
    const char* name;
  } cases[] = {
      {"blk_update_request: I/O error, dev sda, sector 0", true, R"(I/O error, dev \w+)"},
      {"EXT4-fs error (device sda1)", true, "error"},
      {"Out of memory: Killed process 42 (OOM-killer)", true, "(?i)oom"},
      {"(unclosed paren in the text", false, ""},
      {"all quiet", false, ""},
  };
  for (const auto& c : cases) {
    auto [hit, name] = errorKeywordMatch(c.message, agent::klog::KlogConfPointer().GetItems());
    EXPECT_EQ(hit, c.hit) << c.message;
    EXPECT_EQ(name, c.name) << c.message;
  }
}

TEST_F(KlogRules, KernelLogReportsOneSeriesPerRule) {
  loadRules({{"EXT4-fs error", "ext4"}, {"I/O error", "io"}, {"(broken", "broken"}});
  auto& alarms = KernelLogCollector();
  // Hits are queued under the rule's pattern, which is how KernelLog finds the short name for the
  // tag. "gone rule" matches no loaded rule and gets no sample.
  alarms.appendData("EXT4-fs error");
  alarms.appendData("gone rule");
  alarms.appendData("EXT4-fs error");

  auto got = agent::klog::KernelLog();
  // Each hit of a known rule gives its own sample of 1 rather than a sum, and each rule without
  // hits gives one sample of 0: two for ext4, one for io, one for broken, four in all. A rule with
  // a broken pattern is still reported.
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    const char* tags;
    double value;
  } want[] = {{"type=ext4", 1}, {"type=ext4", 1}, {"type=io", 0}, {"type=broken", 0}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].metric(), "sys.host.kernel.log");
    EXPECT_EQ(got[i].metrictype(), "gauge");
    EXPECT_EQ(got[i].tags(), want[i].tags) << i;
    EXPECT_EQ(got[i].value(), want[i].value) << i;
  }
  EXPECT_TRUE(alarms.Items.empty());

  // The hits were consumed: the next collection reports every rule at 0.
  got = agent::klog::KernelLog();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) EXPECT_EQ(m.value(), 0);
}

TEST(RecordFile, ReadAndWrite) {
  TempDir dir;
  auto path = dir.file("kernel.record");

  // A missing file and an empty file both read as 0; the status tells them apart, failing for the
  // first and fine for the second.
  auto missing = readRecordTime(path);
  EXPECT_EQ(missing.value(), 0);
  EXPECT_FALSE(missing.ok());

  // The number ends at a blank or at the end of the text. A newline does not end it, so
  // "1768471200\n" is an error, and so is 99999999999999999999, which exceeds the int64 maximum of
  // 9223372036854775807. Errors give the value 0.
  struct Case {
    const char* content;
    int64_t want;
    bool ok;
  } cases[] = {
      {"", 0, true},
      {"1768471200", 1768471200, true},
      {"1768471200 trailing words", 1768471200, true},
      {"-5", -5, true},
      {"+7", 7, true},
      {"17684x", 0, false},
      {"1768471200\n", 0, false},
      {"99999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    { std::ofstream(path, std::ios::trunc) << c.content; }
    auto got = readRecordTime(path);
    EXPECT_EQ(got.ok(), c.ok) << c.content;
    EXPECT_EQ(got.value(), c.want) << c.content;
  }

  std::filesystem::remove(path);
  // With an empty umask the file gets exactly the mode the writer asks for, so a wider one would
  // show. The umask belongs to the whole process and is restored right after the write.
  mode_t old = umask(0);
  EXPECT_TRUE(writeRecordTime(1768471200, path).ok());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // whatever the umask: writable by the agent alone
  EXPECT_EQ(common::ReadFile(path).value_or(""), "1768471200");
  EXPECT_TRUE(writeRecordTime(1768471299, path).ok());
  EXPECT_EQ(readRecordTime(path).value(), 1768471299);

  // The writer does not create missing directories; it reports failure.
  EXPECT_FALSE(writeRecordTime(1, dir.file("no/such/dir/kernel.record")).ok());

  // A symbolic link in the record's place is not written through.
  auto victim = dir.file("victim");
  { std::ofstream(victim) << "precious"; }
  std::filesystem::remove(path);
  std::filesystem::create_symlink(victim, path);
  EXPECT_FALSE(writeRecordTime(1768471300, path).ok());
  EXPECT_EQ(common::ReadFile(victim).value_or(""), "precious");
}

// The watcher on a temp log file with the process-wide rules and hit list.
class Watcher : public RulesFixture {
 protected:
  void start() {
    // Set before the thread starts, so the watcher does not pause to wait for the rules. Tests
    // call loadRules and write the record before start for the same reason.
    agent::klog::KlogConfInited = true;
    thread_ = std::jthread([this](std::stop_token st) {
      agent::klog::CollectKernelLog(agent::klog::KlogConfPointer(), agent::klog::KlogConfInited, dir_.path(), st, log_);
    });
  }
  void TearDown() override {
    // Assigning an empty jthread asks the running one to stop and joins it. This must come first:
    // the watcher uses the clock, the rules and the hit list that the next two lines reset.
    thread_ = {};
    common::SetDefaultClock(nullptr);
    RulesFixture::TearDown();
  }
  // Installs a hand-moved clock for the watcher's pauses (at the end of the kernel records, while
  // waiting for the rules, idling), so that a test sees it parked in one rather than guessing.
  std::shared_ptr<SteppingClock> manualClock() {
    auto clock = std::make_shared<SteppingClock>(1700000000, SteppingClock::Manual);
    common::SetDefaultClock(clock);
    return clock;
  }
  static std::vector<std::string> hits() {
    // Returns a copy taken under the lock, since the watcher may append while the test compares.
    std::lock_guard lk(KernelLogCollector());
    return KernelLogCollector().Items;
  }
  // Uses the same conversion as the parser, so expected times agree with it in whatever zone and
  // year the test runs.
  static int64_t at(const char* month, const char* day, const char* clock) {
    return formatTime(month, day, clock).first;
  }
  std::string record() const { return dir_.file("kernel.record"); }

  // Order matters: log_ is built from dir_, and thread_ comes last so that it is destroyed, and
  // thereby joined, before the paths it uses.
  TempDir dir_;
  std::string log_ = dir_.file("messages");
  std::jthread thread_;
};

TEST_F(Watcher, SkipsLinesOlderThanTheRecordAndRecordsTheLastTime) {
  loadRules({{"EXT4-fs error", "ext4"}, {"I/O error", "io"}});
  // The record stands at March 1, 00:00:00. The February line is older and skipped, while the line
  // of the same second still counts, so the comparison lets equal times through.
  appendText(record(), std::to_string(at("Mar", "1", "00:00:00")));
  appendText(log_,
             "Feb 28 23:59:59 host kernel: EXT4-fs error old\n"
             "Mar  1 00:00:00 host kernel: [  1.5] EXT4-fs error same second\n"
             "Mar  1 00:00:01 host sshd[1]: EXT4-fs error not the kernel\n"
             "Mar  1 00:00:02 host kernelx: I/O error spoofed\n"
             "Mar  2 08:00:00 host kernel: [100.25] I/O error, dev sdb\n"
             "Mar  2 08:00:01 host kernel: nothing to see\n");
  start();
  // The last kernel line matches no rule but still moves the record to 08:00:01. Once that time is
  // on disk, the lines before it have been handled and the hits can be compared without a further
  // wait.
  ASSERT_TRUE(Eventually([&] {
    return common::ReadFile(record()).value_or("") == std::to_string(at("Mar", "2", "08:00:01"));
  })) << common::ReadFile(record()).value_or("<none>");
  EXPECT_EQ(hits(), (std::vector<std::string>{"EXT4-fs error", "I/O error"}));

  // A rewind of the clock in the log (a December line read in January lies in the future) holds
  // back every older line after it.
  appendText(log_,
             "Dec 31 23:00:00 host kernel: I/O error from the future\n"
             "Mar  3 00:00:00 host kernel: EXT4-fs error now older\n"
             "Dec 31 23:00:05 host kernel: last line\n");
  // The final December line matches no rule and serves as the end mark. Of the three new lines
  // just the first adds a hit: the March one is older than the record by then.
  ASSERT_TRUE(Eventually([&] {
    return common::ReadFile(record()).value_or("") == std::to_string(at("Dec", "31", "23:00:05"));
  }));
  EXPECT_EQ(hits(), (std::vector<std::string>{"EXT4-fs error", "I/O error", "I/O error"}));
}

TEST_F(Watcher, HitsBecomeSamplesAcrossRotation) {
  loadRules({{"EXT4-fs error", "ext4"}, {"I/O error", "io"}});
  appendText(log_, "Jan  5 10:00:00 host kernel: EXT4-fs error one\n");
  start();
  // Wait for the first hit before renaming: if the file moved before the watcher had opened it,
  // line one would stay in the renamed file and not be read.
  ASSERT_TRUE(Eventually([&] { return hits().size() == 1; }));

  std::filesystem::rename(log_, log_ + ".1");
  appendText(log_, "Jan  5 10:00:01 host kernel: EXT4-fs error two\n");
  ASSERT_TRUE(Eventually([&] { return hits().size() == 2; })) << ::testing::PrintToString(hits());

  // Collecting empties the hit list, which is why the wait after the third line expects a single
  // I/O hit and not three entries.
  auto samples = agent::klog::KernelLog();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].tags(), "type=ext4");
  EXPECT_EQ(samples[0].value(), 1);
  EXPECT_EQ(samples[1].tags(), "type=ext4");
  EXPECT_EQ(samples[1].value(), 1);
  EXPECT_EQ(samples[2].tags(), "type=io");
  EXPECT_EQ(samples[2].value(), 0);

  std::filesystem::remove(log_);
  appendText(log_, "Jan  5 10:00:02 host kernel: I/O error three\n");
  ASSERT_TRUE(Eventually([&] { return hits() == std::vector<std::string>{"I/O error"}; }))
      << ::testing::PrintToString(hits());
}

// The kernel's own record stream, as read where the system log file does not exist.
TEST(KmsgRecords, KernelFacilityOnlyTimedFromBoot) {
  // Boot time is in microseconds, like the third field of a record. A record at 6999999 gives
  // 1700000006, as the sum is cut down to whole seconds, not rounded.
  const int64_t boot = int64_t{1700000000} * 1000000;
  auto text = common::ReadFile(std::string(FIXTURES_DIR) + "/klog/kmsg");
  ASSERT_TRUE(text);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& line : common::SplitLines(*text)) {
    if (auto info = agent::klog::analysisKmsgRecord(line, boot)) {
      EXPECT_EQ(info->facility, "kernel");
      got.emplace_back(info->timeStamp, info->message);
    }
  }
  std::vector<std::pair<int64_t, std::string>> want = {
      {1700000005,
       "EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls: reading directory lblock 0"},
      {1700000006, "blk_update_request: I/O error, dev sdb, sector 2048"},  // 6.999999 s after boot
      {1700000007, ""},
  };
  EXPECT_EQ(got, want);
  // Adding the boot time to the largest int64 would overflow; the record is refused instead of
  // getting a wrapped time.
  EXPECT_FALSE(agent::klog::analysisKmsgRecord("6,1,9223372036854775807,-;overflow", boot));
}

TEST_F(Watcher, ReadsTheKernelRecordsWhereTheLogFileDoesNotExist) {
  auto clock = manualClock();
  loadRules({{"EXT4-fs error", "ext4"}, {"I/O error", "io"}});
  const std::string kmsg = dir_.file("kmsg");
  // A plain file stands in for the kernel's device, and log_ is deliberately not created, so the
  // watcher turns to the records.
  appendText(kmsg, common::ReadFile(std::string(FIXTURES_DIR) + "/klog/kmsg").value_or(""));
  agent::klog::KlogConfInited = true;
  thread_ = std::jthread([this, kmsg](std::stop_token st) { agent::klog::CollectKernelLog(agent::klog::KlogConfPointer(), agent::klog::KlogConfInited, dir_.path(), st, log_, kmsg); });
  ASSERT_TRUE(Eventually([&] { return hits().size() == 2; })) << ::testing::PrintToString(hits());
  EXPECT_EQ(hits(), (std::vector<std::string>{"EXT4-fs error", "I/O error"}));
  // A made-up record at 7000000 microseconds gives the expected time, seven seconds after boot,
  // matching the last kernel record of the fixture. The one-second tolerance covers a difference
  // between the boot time read here and the watcher's own.
  const int64_t last = agent::klog::analysisKmsgRecord("4,1204,7000000,-;", agent::klog::kmsgBootTime())->timeStamp;
  EXPECT_NEAR(double(readRecordTime(record()).value()), double(last), 1.0);

  // New records are seen after the pause at the end of the records; a system log file created
  // later does not take over.
  ASSERT_TRUE(clock->Settle(1));
  appendText(log_, "Jan  5 10:00:00 host kernel: EXT4-fs error in the file\n");
  appendText(kmsg, "2,1300,9000000,-;EXT4-fs error (device sdc1)\n");
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock->Settle(1));  // read to the end again, and paused
  // Both appended lines would match the ext4 rule, so one new hit, not two, shows that a single
  // source was read.
  EXPECT_EQ(hits(), (std::vector<std::string>{"EXT4-fs error", "I/O error", "EXT4-fs error"}));
}

TEST_F(Watcher, NeitherSourceReadableIdlesUntilStopped) {
  auto clock = manualClock();
  loadRules({{"EXT4-fs error", "ext4"}});
  agent::klog::KlogConfInited = true;
  std::atomic<bool> ended{false};
  {
    // The inner scope is the stop: leaving it destroys the jthread, which requests the stop and
    // joins. The check of ended after it then proves that CollectKernelLog returned from its idle
    // pause.
    std::jthread t([&](std::stop_token st) {
      agent::klog::CollectKernelLog(agent::klog::KlogConfPointer(), agent::klog::KlogConfInited, dir_.path(), st, log_, dir_.file("no-kmsg"));
      ended = true;
    });
    ASSERT_TRUE(clock->WaitSleepers(1));  // idling
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(hits().empty());
}

TEST_F(Watcher, WaitsForTheRulesAndStopsWhileWaiting) {
  auto clock = manualClock();
  // The rules are loaded but KlogConfInited stays false from the reset, so it is the flag the
  // watcher waits for, not the presence of rules.
  loadRules({{"EXT4-fs error", "ext4"}});
  appendText(log_, "Jan  5 10:00:00 host kernel: EXT4-fs error\n");
  std::atomic<bool> ended{false};
  {
    std::jthread t([&](std::stop_token st) {
      agent::klog::CollectKernelLog(agent::klog::KlogConfPointer(), agent::klog::KlogConfInited, dir_.path(), st, log_);
      ended = true;
    });
    // Parked in its wait for the rules, and still there a pause later.
    for (int pause = 0; pause < 2; ++pause) {
      ASSERT_TRUE(clock->Settle(1));
      EXPECT_TRUE(hits().empty());
      EXPECT_FALSE(common::IsExist(record()));
      // Moving three seconds on ends the current pause. The second round finds the watcher parked
      // again with no hit and no record, so it looked at the flag once more without touching the
      // log.
      clock->Advance(std::chrono::seconds(3));
    }
  }
  EXPECT_TRUE(ended);
}

}  // namespace
