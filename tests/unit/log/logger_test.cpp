/*
 * Exercises the logging library from its text helpers up to the process-wide logger. Names,
 * headers and level texts are checked by plain calls; the file sink is driven through a Logger
 * with an injected clock, so a test chooses the date and time that its lines and file names carry.
 * Output puts lines on a queue, so tests call Flush, Close or Stop before they read a file back.
 * The process-wide tests swap, stop and capture one shared logger, which is stopped after each of
 * them. Each test writes below its own temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "log/logger.h"
#include "support/env_scope.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A local wall-clock time, as a time point.
system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  // The braces zero the fields that are not set below. struct tm counts years from 1900 and months
  // from 0, so 2024-01-02 is stored as 124, 0, 2.
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out from the zone whether DST applies; 0 would shift summer
  // times by the DST offset.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm)) + microseconds(us);
}

// The sinks take the clock as a plain function without arguments, so its value has to live at
// namespace scope. It is atomic so that a test can move the time while another thread reads it.
std::atomic<int64_t> fakeMicros{0};
system_clock::time_point fakeNow() { return system_clock::time_point(microseconds(fakeMicros.load())); }
void setFake(system_clock::time_point t) {
  fakeMicros = duration_cast<microseconds>(t.time_since_epoch()).count();
}

// Owns a fresh directory for one test or one table case, so no case continues a log file that
// another one left.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logtest.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why the template is a local
    // string with a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor. The
    // result is ignored, as cleanup is best effort.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up in the tests as
// zero lines or absent text.
std::string readAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Splits at line feeds and drops them. A last line without a line feed still counts and a final
// line feed adds no empty entry: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string l; std::getline(is, l);) out.push_back(l);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order. The sort is by text, so index 10 of a date comes
  // before index 2.
  std::sort(out.begin(), out.end());
  return out;
}

// "Threads:" or "VmRSS:" (kB) of /proc/self/status.
long procStatus(const std::string& key) {
  // The key has to start the line. stol skips the blanks after it and stops at the unit, so a line
  // such as "VmRSS:   5120 kB" gives 5120. A key that is not found gives -1.
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
  return -1;
}

}  // namespace

// The index follows the eight date digits with no separator, so 202401023 is index 3 of 2024-01-02
// and 2024010212 is index 12. Parsing therefore depends on the fixed width of the date.
TEST(LogName, BuildsAndParsesNames) {
  auto t = localTime(2024, 1, 2, 15, 4, 5);
  EXPECT_EQ(logging::LogName("log", "agent_", ".log", 3, t), "log/agent_202401023.log");
  EXPECT_EQ(logging::LogName("log", "agent_", ".log", 12, t), "log/agent_2024010212.log");
  EXPECT_EQ(logging::TodayLogPrefix("log", "agent_", t), "log/agent_20240102");

  // The failing rows cover a directory that does not match, a date that is too short, a character
  // that is not a digit, and a full date with no index after it. An empty err on a failing row
  // means that only the failure is checked, not its message.
  struct Case {
    std::string file, dir;
    int want;  // -1: error
    std::string err;
  } cases[] = {
      {"log/agent_202401023.log", "log", 3, ""},
      {"log/agent_2024010212.log", "log", 12, ""},
      {"agent_202401020.log", "", 0, ""},
      {"/var/x/agent_202401027.log", "/var/x", 7, ""},
      {"other/agent_202401023.log", "xyz", -1, "invalid log filename"},
      {"log/agent_2024.log", "log", -1, "parse idx failed: invalid format"},
      {"log/agent_20240102x.log", "log", -1, ""},
      {"log/agent_20240102.log", "log", -1, ""},
  };
  for (auto& c : cases) {
    int idx = -1;
    auto st = logging::ParseIdx(c.file, c.dir, "agent_", ".log", &idx);
    if (c.want < 0) {
      EXPECT_FALSE(st.ok()) << c.file;
      if (!c.err.empty()) {
        EXPECT_EQ(st.message(), c.err) << c.file;
      }
    } else {
      EXPECT_TRUE(st.ok()) << c.file << ": " << st.message();
      EXPECT_EQ(idx, c.want) << c.file;
    }
  }
}

// The fraction is the bare number of microseconds without leading zeros: 42 prints as .42, not
// .000042. A line feed is added only to a message that is not empty and lacks one, so "x\n" is not
// doubled and an empty message leaves just the header.
TEST(FormatLine, HeaderToTheMicrosecondAndLineFeedRules) {
  struct Case {
    int level, us;
    std::string msg, want;
  } cases[] = {
      {logging::LevelInfo, 123456, "[main] start agent success",
       "[2024-01-02 15:04:05.123456] [INFO][main] start agent success\n"},
      {logging::LevelDebug, 42, "x\n", "[2024-01-02 15:04:05.42] [DEBUG]x\n"},
      {logging::LevelWarn, 0, "w", "[2024-01-02 15:04:05.0] [WARN]w\n"},
      {logging::LevelError, 999999, "", "[2024-01-02 15:04:05.999999] [ERROR]"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(logging::FormatLine("", c.level, c.msg, localTime(2024, 1, 2, 15, 4, 5, c.us)), c.want);
  }
  // The per-second cache must not leak a previous second into the next line.
  EXPECT_EQ(logging::FormatLine("", logging::LevelInfo, "a", localTime(2024, 12, 31, 23, 59, 59, 5)),
            "[2024-12-31 23:59:59.5] [INFO]a\n");
  // One to two seconds later every date and time field has changed, so a stale piece of the
  // previous header would show.
  EXPECT_EQ(logging::FormatLine("", logging::LevelInfo, "b", localTime(2025, 1, 1, 0, 0, 0, 7)),
            "[2025-01-01 00:00:00.7] [INFO]b\n");
}

// Only the all-upper and all-lower spellings count. Mixed case, an empty text and unknown names
// fall back to 2, the INFO level.
TEST(LevelFromString, Texts) {
  std::map<std::string, int> cases = {
      {"DEBUG", 1}, {"debug", 1}, {"INFO", 2}, {"info", 2},  {"WARN", 3},    {"warn", 3},
      {"ERROR", 4}, {"error", 4}, {"Warning", 2}, {"Debug", 2}, {"", 2}, {"FATAL", 2},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(logging::LevelFromString(text), want) << text;
}

// Starts each test at 10:00:00 on a fixed date with an empty directory. name() reads the fake
// clock when it is called, so after setFake moves to another day it names that day's file.
class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override { setFake(localTime(2024, 1, 2, 10, 0, 0)); }
  std::string name(int idx) { return logging::LogName(dir.path(), "agent_", ".log", idx, fakeNow()); }
  // The directory is passed with a trailing slash while name() uses it without one; both must lead
  // to the same file. The check is an EXPECT because a fatal ASSERT returns void and cannot be
  // used in a function that returns a value.
  std::shared_ptr<logging::Logger> open(int64_t sizeBytes) {
    std::shared_ptr<logging::RotateLogger> sink;
    auto st = logging::NewRotateLogger(dir.path() + "/", "agent_", ".log", sizeBytes, &sink, fakeNow);
    EXPECT_TRUE(st.ok()) << st.message();
    return std::make_shared<logging::Logger>(sink);
  }
  TempDir dir;
};

TEST_F(RotateTest, RotatesBySizeOnEveryHundredthLine) {
  auto l = open(1000);
  std::string body(40, 'x');
  for (int i = 1; i <= 250; ++i) ASSERT_TRUE(l->Output("", logging::LevelInfo, 2, body + std::to_string(i)));
  l->Flush();
  // Line 100 finds file 0 over the size and starts file 1; line 200 does the same for file 1.
  auto f0 = lines(readAll(name(0))), f1 = lines(readAll(name(1))), f2 = lines(readAll(name(2)));
  ASSERT_EQ(f0.size(), 99u);
  ASSERT_EQ(f1.size(), 100u);
  ASSERT_EQ(f2.size(), 51u);
  EXPECT_NE(f1.front().find(body + "100"), std::string::npos);
  EXPECT_NE(f2.back().find(body + "250"), std::string::npos);
  EXPECT_EQ(l->Sink().Idx(), 2);
  EXPECT_EQ(listDir(dir.path()).size(), 3u);
}

// Lines of one length, so that before line 100 the file holds exactly 99 of them: a file exactly at
// the rotation size rotates there, one byte under it waits for the check at line 200.
TEST_F(RotateTest, RotatesWhenTheFileIsExactlyTheSize) {
  // Line i carries i in 40 digits.
  auto body = [](int i) {
    // Zero padding keeps the body at 40 characters whatever i is, so the file size is an exact
    // multiple of the line length.
    std::string n = std::to_string(i);
    return std::string(40 - n.size(), '0') + n;
  };
  const int64_t line = static_cast<int64_t>(logging::FormatLine("", logging::LevelInfo, body(1), fakeNow()).size());
  ASSERT_EQ(line, 71) << "[2024-01-02 10:00:00.0] [INFO], the body and the line feed";
  struct Case {
    int64_t size;
    int inFirst;  // lines in file 0
  } cases[] = {{99 * line, 99}, {99 * line + 1, 199}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir d;
    std::shared_ptr<logging::RotateLogger> sink;
    ASSERT_TRUE(logging::NewRotateLogger(d.path(), "agent_", ".log", c.size, &sink, fakeNow).ok());
    logging::Logger l(sink);
    for (int i = 1; i <= 250; ++i) ASSERT_TRUE(l.Output("", logging::LevelInfo, 2, body(i)));
    l.Flush();
    auto file = [&](int idx) { return lines(readAll(logging::LogName(d.path(), "agent_", ".log", idx, fakeNow()))); };
    const auto first = file(0), next = file(1);
    EXPECT_EQ(first.size(), static_cast<size_t>(c.inFirst));
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next.front().find(body(c.inFirst + 1)), std::string::npos) << "the next line goes to the next index";
  }
}

TEST_F(RotateTest, RecreatesDeletedDirectoryAndFile) {
  auto l = open(1 << 20);
  l->Output("", logging::LevelInfo, 2, "before");
  // Without this flush "before" could still be queued when the directory goes and would then be
  // written to the recreated file, breaking the count of one line.
  l->Flush();
  fs::remove_all(dir.path());
  l->Output("", logging::LevelInfo, 2, "after");
  l->Flush();
  auto got = lines(readAll(name(0)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("after"), std::string::npos);
}

// Log files are not writable by group or others whatever the umask, and a symbolic link planted
// under a log file's name is never written through: at start the logger fails, at rotation the old
// file stays in use.
TEST_F(RotateTest, FilesAreOwnerWritableAndLinksAreNotFollowed) {
  // With a umask of 0 the mode seen below is exactly what the logger asked for. The umask belongs
  // to the whole process, so it is put back at the end.
  mode_t old = umask(0);
  const std::string victim = dir.path() + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  {
    auto l = open(1000);
    l->Output("", logging::LevelInfo, 2, "first");
    l->Flush();
    struct stat st;
    ASSERT_EQ(stat(name(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The next index is a link: the size rotation at line 100 cannot open it and stays in file 0.
    fs::create_symlink(victim, name(1));
    std::string body(40, 'x');
    for (int i = 2; i <= 120; ++i) l->Output("", logging::LevelInfo, 2, body);
    l->Flush();
    EXPECT_EQ(lines(readAll(name(0))).size(), 120u);
    l->Close();
  }
  // Removing a symbolic link deletes the link and not its target, so the victim is still there for
  // the second half, where index 0 itself is the link.
  fs::remove(name(0));
  fs::remove(name(1));
  fs::create_symlink(victim, name(0));
  std::shared_ptr<logging::RotateLogger> sink;
  EXPECT_FALSE(logging::NewRotateLogger(dir.path(), "agent_", ".log", 1 << 20, &sink, fakeNow).ok());
  umask(old);
  EXPECT_EQ(readAll(victim), "precious\n");
}

TEST_F(RotateTest, NewDateStartsNewFileWithSameIndex) {
  std::string body(40, 'y');
  auto l = open(1000);
  for (int i = 0; i < 150; ++i) l->Output("", logging::LevelInfo, 2, body);  // now at index 1
  l->Flush();
  ASSERT_EQ(l->Sink().Idx(), 1);
  setFake(localTime(2024, 1, 2, 23, 59, 59));
  l->Output("", logging::LevelInfo, 2, "late");
  // The clock moves on with no flush in between, yet "late" must keep 23:59:59 and the old file.
  // The time of a line therefore has to be taken when Output is called, not when the queue is
  // written.
  setFake(localTime(2024, 1, 3, 0, 0, 1));
  l->Output("", logging::LevelInfo, 2, "early");
  l->Flush();
  EXPECT_NE(readAll(dir.path() + "/agent_202401021.log").find("[2024-01-02 23:59:59.0] [INFO]late"),
            std::string::npos);
  EXPECT_EQ(readAll(dir.path() + "/agent_202401031.log"), "[2024-01-03 00:00:01.0] [INFO]early\n");
}

// The date of names and headers is the host's local one, worked out for each line: a zone ahead of
// UTC, the days on which DST starts and ends, a day without a local midnight (Santiago skipped
// from 23:59:59 to 01:00 on 2022-09-11) and one with two (Havana went back from 00:59:59 to 00:00
// on 2024-11-03, which must not start a third file).
TEST(RotateZones, LocalDateOfEachLineNamesItsFile) {
  struct Step {
    const char* utc;  // YYYY-MM-DDTHH:MM:SS
    const char* msg;
  };
  // Each step is a UTC instant and want holds the local result. In Shanghai, eight hours ahead,
  // 15:59:59 is 23:59:59 and 16:00:01 is already the next day. In Havana 04:00 and 05:00 UTC are
  // both local midnight, so b and c carry the same header and share one file.
  struct Case {
    const char* zone;
    std::vector<Step> steps;
    std::map<std::string, std::string> want;  // file name -> content
  } cases[] = {
      {"Asia/Shanghai",
       {{"2024-01-02T15:59:59", "a"}, {"2024-01-02T16:00:01", "b"}},
       {{"agent_202401020.log", "[2024-01-02 23:59:59.0] [INFO]a\n"},
        {"agent_202401030.log", "[2024-01-03 00:00:01.0] [INFO]b\n"}}},
      {"America/New_York",
       {{"2024-03-10T06:59:59", "a"}, {"2024-03-10T07:00:00", "b"}, {"2024-03-11T03:59:59", "c"},
        {"2024-03-11T04:00:00", "d"}},
       {{"agent_202403100.log",
         "[2024-03-10 01:59:59.0] [INFO]a\n[2024-03-10 03:00:00.0] [INFO]b\n[2024-03-10 23:59:59.0] [INFO]c\n"},
        {"agent_202403110.log", "[2024-03-11 00:00:00.0] [INFO]d\n"}}},
      {"America/New_York",
       {{"2024-11-03T05:30:00", "edt"}, {"2024-11-03T06:30:00", "est"}, {"2024-11-04T04:59:59", "late"},
        {"2024-11-04T05:00:00", "next"}},
       {{"agent_202411030.log",
         "[2024-11-03 01:30:00.0] [INFO]edt\n[2024-11-03 01:30:00.0] [INFO]est\n[2024-11-03 23:59:59.0] [INFO]late\n"},
        {"agent_202411040.log", "[2024-11-04 00:00:00.0] [INFO]next\n"}}},
      {"America/Santiago",
       {{"2022-09-11T03:59:59", "a"}, {"2022-09-11T04:00:00", "b"}},
       {{"agent_202209100.log", "[2022-09-10 23:59:59.0] [INFO]a\n"},
        {"agent_202209110.log", "[2022-09-11 01:00:00.0] [INFO]b\n"}}},
      {"America/Havana",
       {{"2024-11-03T03:59:59", "a"}, {"2024-11-03T04:00:00", "b"}, {"2024-11-03T05:00:00", "c"}},
       {{"agent_202411020.log", "[2024-11-02 23:59:59.0] [INFO]a\n"},
        {"agent_202411030.log", "[2024-11-03 00:00:00.0] [INFO]b\n[2024-11-03 00:00:00.0] [INFO]c\n"}}},
  };
  // timegm reads the fields as UTC whatever TZ says, so the steps mean the same instants under
  // each zone.
  auto utc = [](const char* text) {
    struct tm tm {};
    EXPECT_NE(strptime(text, "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
    return system_clock::from_time_t(timegm(&tm));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.steps[0].utc);
    // An unknown zone name would quietly behave like UTC, so missing zone data is reported here
    // rather than as a puzzling mismatch of dates.
    ASSERT_TRUE(fs::exists(std::string("/usr/share/zoneinfo/") + c.zone)) << "tzdata";
    // Locals are destroyed in reverse order, so this has to be declared before the EnvScope;
    // otherwise tzset would run while TZ still names the test's zone.
    struct Retz {
      ~Retz() { tzset(); }  // after the scope below has put TZ back
    } retz;
    testsupport::EnvScope tz({{"TZ", c.zone}});
    // The C library may keep using the zone it loaded earlier, so the changed TZ is loaded
    // explicitly.
    tzset();
    TempDir d;
    // The sink chooses its file by the current date when it is created, so the clock must already
    // stand at the first step.
    setFake(utc(c.steps[0].utc));
    std::shared_ptr<logging::RotateLogger> sink;
    ASSERT_TRUE(logging::NewRotateLogger(d.path(), "agent_", ".log", 1 << 20, &sink, fakeNow).ok());
    logging::Logger l(sink);
    for (const auto& s : c.steps) {
      setFake(utc(s.utc));
      l.Output("", logging::LevelInfo, 2, s.msg);
    }
    l.Flush();
    l.Close();
    std::map<std::string, std::string> got;
    for (auto& name : listDir(d.path())) got[name] = readAll(d.path() + "/" + name);
    // Comparing whole maps also catches an extra file, a missing one and lines in the wrong order.
    EXPECT_EQ(got, c.want);
  }
}

// The file to continue is the one modified last, not the one with the highest index: index 2 wins
// over index 5. At start a file of exactly 1000 bytes is still continued and 1001 bytes move on to
// index 3, whereas the check while running rotates at exactly the size.
TEST_F(RotateTest, ContinuesTodaysNewestFile) {
  struct Case {
    size_t newestSize;
    int wantIdx;
  } cases[] = {{10, 2}, {1000, 2}, {1001, 3}, {2000, 3}};  // rotation size 1000
  for (auto& c : cases) {
    TempDir d;
    auto mk = [&](int idx, size_t size, int age) {
      std::string p = logging::LogName(d.path(), "agent_", ".log", idx, fakeNow());
      // The temporary stream is closed at the end of this statement, so the modification time set
      // below is not overwritten by a later write.
      std::ofstream(p) << std::string(size, 'z');
      auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age);
      fs::last_write_time(p, t);
    };
    mk(5, 10, 100);  // higher index but older
    mk(2, c.newestSize, 1);
    mk(0, 10, 50);
    // Written last and not aged, this is the newest file in the directory, so it would be picked
    // if the date were ignored.
    std::ofstream(d.path() + "/agent_201901013.log") << "yesterday";  // another date: not considered
    std::shared_ptr<logging::RotateLogger> sink;
    ASSERT_TRUE(logging::NewRotateLogger(d.path(), "agent_", ".log", 1000, &sink, fakeNow).ok());
    logging::Logger l(sink);
    EXPECT_EQ(sink->Idx(), c.wantIdx);
    l.Output("", logging::LevelInfo, 2, "next");
    l.Flush();
    std::string content = readAll(logging::LogName(d.path(), "agent_", ".log", c.wantIdx, fakeNow()));
    // Appending keeps what the file held.
    std::string kept = c.wantIdx == 2 ? std::string(c.newestSize, 'z') : "";
    EXPECT_EQ(content.substr(0, kept.size()), kept);
    EXPECT_NE(content.find("[INFO]next\n"), std::string::npos);
  }
}

// The first record ends without a line feed, so the next header follows on the same line.
TEST_F(RotateTest, EmptyMessageHasNoLineFeed) {
  auto l = open(1 << 20);
  l->Output("", logging::LevelInfo, 2, "");
  l->Output("", logging::LevelInfo, 2, "x");
  l->Flush();
  EXPECT_EQ(readAll(name(0)), "[2024-01-02 10:00:00.0] [INFO][2024-01-02 10:00:00.0] [INFO]x\n");
}

TEST_F(RotateTest, CloseReleasesCallersWaitingOnAFullQueue) {
  auto l = open(1 << 20);
  // The paused sink takes nothing from the queue, so exactly kQueueCapacity lines fit and the next
  // caller has to wait.
  l->Sink().Pause();
  for (size_t i = 0; i < logging::RotateLogger::kQueueCapacity; ++i) {
    ASSERT_TRUE(l->Output("", logging::LevelInfo, 2, "q" + std::to_string(i)));
  }
  // -1 means that Output has not returned, 0 that it refused the line and 1 that it accepted it.
  std::atomic<int> result{-1};
  std::thread blocked([&] { result = l->Output("", logging::LevelInfo, 2, "overflow") ? 1 : 0; });
  // Waiting for the counter makes sure that Close meets a caller already blocked; one arriving
  // after Close would be refused anyway and prove nothing.
  EXPECT_TRUE(testsupport::Eventually([&] { return l->Sink().FullWaiters() == 1; })) << "never waited for room";
  EXPECT_EQ(result.load(), -1);  // still waiting for room
  l->Close();
  blocked.join();
  EXPECT_EQ(result.load(), 0);  // refused, not stuck
  EXPECT_FALSE(l->Output("", logging::LevelInfo, 2, "late"));
  auto got = lines(readAll(name(0)));
  ASSERT_EQ(got.size(), logging::RotateLogger::kQueueCapacity);  // queued lines were written on close
  // Numbering starts at 0, so q999 as the last line fixes the capacity at 1000. The refused
  // "overflow" must not appear after it.
  EXPECT_NE(got.back().find("q999"), std::string::npos);
}

// The process-wide logger: level gate, replacement under load, stop.
class GloggerTest : public ::testing::Test {
 protected:
  // Runs before dir is destroyed, so the logger has stopped writing when its directory is removed.
  // A test that calls Stop itself gets a second call here.
  void TearDown() override { logging::Stop(); }
  std::string allText(const std::string& d) {
    std::string all;
    for (auto& n : listDir(d)) all += readAll(d + "/" + n);
    return all;
  }
  TempDir dir;
};

// The gate starts at WARN and drops the first two calls. After the level falls back to INFO, only
// the DEBUGF call is dropped, which leaves three lines.
TEST_F(GloggerTest, LevelGate) {
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "g_", ".log", 1, "WARN").ok());
  logging::INFOF("[t] info %d", 1);
  logging::DEBUG("[t] debug");
  logging::WARNF("[t] warn %s", "w");
  // The variants without F join their arguments with single spaces and print numbers in the
  // default stream style, so 1e6 becomes 1e+06.
  logging::ERROR("[t] error", 2, true, 1e6, 0.5);
  logging::SetLogLevel("Warning");  // unknown text: INFO
  logging::INFO("[t] info", "again");
  logging::DEBUGF("[t] debug %d", 2);
  logging::Flush();
  auto got = lines(allText(dir.path()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("] [WARN][t] warn w"), std::string::npos);
  EXPECT_TRUE(got[1].ends_with("] [ERROR][t] error 2 true 1e+06 0.5")) << got[1];
  EXPECT_NE(got[2].find("] [INFO][t] info again"), std::string::npos);
}

// Four threads log 12000 lines in total while the logger is replaced 30 times. A line caught
// between the old and the new logger must be neither lost, doubled nor moved ahead of an earlier
// one from its thread.
TEST_F(GloggerTest, ReplacementWhileOtherThreadsLogLosesNothing) {
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "r_", ".log", 1024, "DEBUG").ok());
  constexpr int kThreads = 4, kLines = 3000;
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) logging::INFOF("t%d n%d", t, i);
    });
  }
  go = true;
  for (int r = 0; r < 30; ++r) {
    ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "r_", ".log", 1024, "DEBUG").ok());
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (auto& t : ts) t.join();
  logging::Flush();
  // All lines in the one (continued) file, each thread's in its own order.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (auto& l : lines(allText(dir.path()))) {
    int t, i;
    auto pos = l.find("[INFO]t");
    ASSERT_NE(pos, std::string::npos) << l;
    ASSERT_EQ(sscanf(l.c_str() + pos, "[INFO]t%d n%d", &t, &i), 2) << l;
    // Each thread counts up from 0, so a gap, a repeat or a swap fails here. Lines missing from a
    // thread's end leave no gap, which is why the total is compared as well.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// There is no Flush before Stop, so Stop itself has to write what is queued. Afterwards there is
// no logger, and a logging call must simply do nothing.
TEST_F(GloggerTest, StopWritesQueuedLinesAndDropsLaterOnes) {
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "s_", ".log", 1, "DEBUG").ok());
  for (int i = 0; i < 500; ++i) logging::INFO("line", i);
  logging::Stop();
  logging::INFO("after stop");
  EXPECT_EQ(logging::Glogger(), nullptr);
  auto got = lines(allText(dir.path()));
  ASSERT_EQ(got.size(), 500u);
  EXPECT_NE(got.back().find("[INFO]line 499"), std::string::npos);
}

TEST_F(GloggerTest, CreationFailureKeepsTheCurrentLoggerOrEndsTheProcess) {
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "k_", ".log", 1, "DEBUG").ok());
  logging::Logger* before = logging::Glogger();
  // No directory can be created below a plain file, so creation fails even for root, whom
  // permission bits would not stop.
  std::string blocker = dir.path() + "/plainfile";
  std::ofstream(blocker) << "x";
  auto st = logging::ReplaceLogger(blocker + "/sub", "k_", ".log", 1, "DEBUG");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(logging::Glogger(), before);
  logging::INFO("still here");
  logging::Flush();
  EXPECT_NE(allText(dir.path()).find("[INFO]still here\n"), std::string::npos);

  // The logger may have threads running here, and a bare fork would copy only the calling one. The
  // threadsafe style starts the test program afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logging::InitLogger(blocker + "/sub", "", "", 0, ""), ::testing::ExitedWithCode(255), "");
}

// Every reload replaces the logger; the replaced ones (and their writer tasks) must not pile up.
TEST_F(GloggerTest, ThousandReloadsLeaveThreadsAndLoggersFlat) {
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "m_", ".log", 1024, "INFO").ok());
  logging::INFO("warm up");
  logging::Flush();
  // The baseline is taken with one logger live and before the helper threads start; the second
  // reading follows their join, so they appear in neither count.
  const long threads0 = procStatus("Threads:"), rss0 = procStatus("VmRSS:");
  const int64_t live0 = logging::LiveLoggers();
  // Two tasks keep logging through the reloads, as the agent's tasks do.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> logged{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      while (!stop) {
        logging::INFOF("t%d line", t);
        ++logged;
        std::this_thread::sleep_for(microseconds(200));
      }
    });
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "m_", ".log", 1024, "INFO").ok());
    logging::INFO("reload", i);
  }
  stop = true;
  for (auto& t : ts) t.join();
  logging::Flush();
  const long threads1 = procStatus("Threads:"), rss1 = procStatus("VmRSS:");
  const int64_t live1 = logging::LiveLoggers();
  std::printf("1000 reloads (%lld lines logged meanwhile): threads %ld -> %ld, RSS %ld kB -> %ld kB, loggers %lld -> %lld\n",
              static_cast<long long>(logged.load()), threads0, threads1, rss0, rss1, static_cast<long long>(live0),
              static_cast<long long>(live1));
  RecordProperty("rss_kb_before", std::to_string(rss0));
  RecordProperty("rss_kb_after", std::to_string(rss1));
  // Thread and logger counts must return exactly to the baseline. The RSS figures are only printed
  // and recorded, with no limit checked.
  EXPECT_EQ(threads1, threads0);
  EXPECT_EQ(live1, live0);
  auto text = allText(dir.path());
  EXPECT_NE(text.find("[INFO]reload 999\n"), std::string::npos);
}

// The one-shot commands: a line handler instead of the file, and the ERROR lines of one piece of
// work told apart from everything else.
TEST_F(GloggerTest, LineHandlerTakesTheLinesInsteadOfTheFile) {
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "h_", ".log", 1, "WARN").ok());
  std::vector<std::pair<int, std::string>> got;
  // The handler receives the message without the header. It holds a reference to got, so it has to
  // be removed before got goes out of scope.
  logging::SetLineHandler([&](int level, std::string_view msg) { got.emplace_back(level, std::string(msg)); });
  logging::DEBUG("[t] below the file's level");
  logging::ERRORF("[t] failed %d", 7);
  logging::SetLineHandler(nullptr);
  logging::ERROR("[t] back in the file");
  logging::Flush();

  ASSERT_EQ(got.size(), 2u);  // the handler decides about levels itself
  // The joining variants append a line feed themselves and the printf-style ones do not; for the
  // file, FormatLine evens this out.
  EXPECT_EQ(got[0], std::make_pair(int(logging::LevelDebug), std::string("[t] below the file's level\n")));
  EXPECT_EQ(got[1], std::make_pair(int(logging::LevelError), std::string("[t] failed 7")));
  auto text = allText(dir.path());
  EXPECT_EQ(text.find("[t] failed"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR][t] back in the file"), std::string::npos) << text;
}

// A capture takes ERROR lines only, from its own thread and only while it is in scope. A nested
// capture keeps its lines to itself, and the outer one carries on once it ends, so outer holds the
// first and second fault but not the nested one.
TEST_F(GloggerTest, ErrorCaptureCollectsTheErrorsOfItsOwnThreadAndScope) {
  // A file level above ERROR's neighbours: the capture does not depend on what the file keeps.
  ASSERT_TRUE(logging::ReplaceLogger(dir.path(), "c_", ".log", 1, "ERROR").ok());
  logging::ERROR("[t] before any capture");
  std::vector<std::string> outer, inner;
  {
    logging::ErrorCapture capture;
    logging::WARN("[t] only a warning");
    logging::ERRORF("[t] first %s", "fault");
    // Joined at once, so this error is surely logged while the capture is active; only the thread
    // it comes from keeps it out.
    std::thread([] { logging::ERROR("[t] another thread's fault"); }).join();
    {
      // While this object lives, errors of the same thread stay out of the enclosing capture but
      // still reach the file.
      logging::RoutineErrors routine;
      logging::ERROR("[t] routine state of the host");
    }
    {
      logging::ErrorCapture nested;
      logging::ERROR("[t] nested fault");
      inner = nested.Lines();
    }
    logging::ERROR("[t] second fault");
    outer = capture.Lines();
  }
  logging::ERROR("[t] after the capture");
  logging::Flush();

  EXPECT_EQ(outer, (std::vector<std::string>{"[t] first fault", "[t] second fault\n"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"[t] nested fault\n"}));
  // Captured lines are written all the same, routine ones too.
  auto text = allText(dir.path());
  for (const char* l : {"first fault", "routine state", "nested fault", "after the capture", "another thread"})
    EXPECT_NE(text.find(l), std::string::npos) << l;
}
