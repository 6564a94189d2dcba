#include <gtest/gtest.h>

#include <filesystem>

#include "agent/collectors/hoststats.h"
#include "agent/collectors/process.h"
#include "agent/host/proc.h"
#include "agent/host/shell.h"
#include "common/file.h"
#include "common/numbers.h"
#include "fakes.h"

using namespace agent;
using testfx::fixture;

namespace {
// A missing fixture records a failure with its name and returns an empty text, so the test goes on
// instead of stopping here.
std::string readFixture(const std::string& name) {
  auto s = common::ReadFile(fixture(name));
  EXPECT_TRUE(s.has_value()) << name;
  return s.value_or("");
}
}  // namespace

TEST(SocketStates, CountsTheThreeStatesAndZeroForMissingOnes) {
  auto s = host::ParseSocketStates(readFixture("ss_tan.txt"));
  // The size is checked before any look-up, because indexing with a missing key would add it with
  // a zero and hide its absence.
  EXPECT_EQ(s.size(), 3u);  // other states are not reported
  EXPECT_EQ(s["ESTAB"], 4);
  EXPECT_EQ(s["TIME-WAIT"], 1);
  EXPECT_EQ(s["CLOSE-WAIT"], 0);

  // A header alone, or nothing at all, still yields the three keys.
  for (const char* text : {"State Recv-Q Send-Q Local Address:Port Peer Address:Port\n", ""}) {
    auto empty = host::ParseSocketStates(text);
    EXPECT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty["ESTAB"] + empty["TIME-WAIT"] + empty["CLOSE-WAIT"], 0);
  }
}

TEST(SocketStates, PortMatchesTheLocalColumnOnly) {
  auto out = readFixture("ss_tlnua.txt");
  // The port has to match as a whole: 2 finds nothing although ":22" begins with ":2".
  struct Case {
    uint32_t port;
    int want;
  } cases[] = {
      {22, 3},     // IPv4 listener, an established local end, and the IPv6 listener
      {8022, 1},   // ":22" must not match the tail of ":8022"
      {2, 0},      //
      {80, 1},     // "*:80"
      {68, 1},     // UDP
      {51544, 0},  // only a peer port
      {40022, 1},
  };
  for (auto& c : cases) EXPECT_EQ(host::CountPortLines(out, c.port), c.want) << c.port;
}

TEST(TopRows, TakesFiveRealRowsAfterTheHeader) {
  auto rows = host::ParseTopRows(readFixture("top.txt"));
  ASSERT_EQ(rows.size(), 5u);
  // top's own row and the row with fewer than 12 words are passed over and do not count.
  std::vector<std::string> pids, commands;
  for (auto& r : rows) {
    pids.push_back(r.pid);
    commands.push_back(r.command);
  }
  EXPECT_EQ(pids, (std::vector<std::string>{"14775", "14848", "42", "1", "901"}));
  // The cut name "process_a+" is passed on as top printed it; completing it is the job of
  // postProcessName.
  EXPECT_EQ(commands, (std::vector<std::string>{"cc1plus", "mysqld", "nginx", "process_a+", "php-fpm:"}));
  EXPECT_EQ(rows[1].user, "mysql");
  EXPECT_EQ(rows[1].cpu, "23.5");
  EXPECT_EQ(rows[1].mem, "7.3");
}

TEST(TopRows, OnlyTheFirstTwentyLinesAreRead) {
  // Thirteen rows of top itself fill the window; the row after it is never seen.
  EXPECT_TRUE(host::ParseTopRows(readFixture("top_hidden.txt")).empty());
  // The second argument raises the number of lines read, which brings the hidden row into view.
  EXPECT_EQ(host::ParseTopRows(readFixture("top_hidden.txt"), 100).size(), 1u);
  // The row has the full twelve words, so it is the missing header alone that keeps it out.
  EXPECT_TRUE(host::ParseTopRows("no header here\n1 root 20 0 1 1 1 S 1.0 1.0 0:00 x\n").empty());
}

// Columns are read by the header's names. busybox's header "PID  PPID USER ..." has no %MEM and
// its COMMAND is a whole command line: its rows are never read by position (which took
// "-Xmx256m" for %CPU, or the worker's arguments 30 and 2 for %CPU and %MEM), the parser says
// what it lacks instead.
TEST(TopRows, ColumnsComeFromTheHeaderAndAnUnreadableTopGivesNoRows) {
  struct Case {
    std::string what, text;
    std::vector<std::string> wantPids;
    std::string wantUnreadable;
  } cases[] = {
      {"busybox", readFixture("top_busybox.txt"), {}, "no %MEM column"},
      {"procps", readFixture("top.txt"), {"14775", "14848", "42", "1", "901"}, ""},
      {"fields moved by a toprc",
       "  PID  PPID USER      %MEM  %CPU COMMAND\n  77     1 app        2.5  40.0 java\n  12     1 root       0.1   9.0 top\n",
       {"77"},
       ""},
      {"command not last", "  PID USER %CPU %MEM COMMAND TIME+\n 5 root 1.0 1.0 sh 0:01\n", {}, "COMMAND is not the last column"},
      {"translated header", "  PID USER %CPU %MEM BEFEHL\n 5 root 1,0 1,0 sh\n", {}, "no COMMAND column"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string unreadable;
    auto rows = host::ParseTopRows(c.text, 20, &unreadable);
    std::vector<std::string> pids;
    for (auto& r : rows) pids.push_back(r.pid);
    EXPECT_EQ(pids, c.wantPids);
    EXPECT_EQ(unreadable, c.wantUnreadable);
  }
  std::string unreadable;
  auto moved = host::ParseTopRows(cases[2].text, 20, &unreadable);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].user, "app");
  EXPECT_EQ(moved[0].cpu, "40.0");
  EXPECT_EQ(moved[0].mem, "2.5");
  EXPECT_EQ(moved[0].command, "java");
}

TEST(TopRows, CutNamesAreCompletedFromTheStatusFile) {
  testfx::FakeProc proc;
  proc.add({1, {"/process_api", "--init"}, "process_api"});
  proc.add({7, {"/usr/bin/web"}, "Web Content"});
  host::ProcFs fs(proc.root());
  struct Case {
    uint32_t pid;
    std::string name, want;
  } cases[] = {
      {1, "process_a+", "process_api"},
      {1, "nginx", "nginx"},       // not cut: left alone
      {999, "kworker/R+", "kworker/R+"},  // no such process: the cut name stays
      {7, "Web Cont+", "Web"},     // the look-up takes the second word of the Name line
  };
  // Only a name ending in "+" leads to a look-up. That is why "nginx" stays as it is, although the
  // status file of pid 1 says process_api.
  for (auto& c : cases) EXPECT_EQ(host::postProcessName(c.pid, c.name, fs), c.want) << c.name;
}

TEST(PsLines, PidsOfLinesMentioningTheName) {
  auto ps = readFixture("ps_aux.txt");
  EXPECT_EQ(collectors::psPidsForName(ps, "nginx"), (std::vector<int32_t>{2201, 2202, 2200, 3001}));
  EXPECT_EQ(collectors::psPidsForName(ps, "sshd"), (std::vector<int32_t>{812}));
  EXPECT_TRUE(collectors::psPidsForName(ps, "postgres").empty());
  // The header's PID column is not a number: passed over.
  EXPECT_TRUE(collectors::psPidsForName(ps, "COMMAND").empty());
  EXPECT_EQ(collectors::getProcessBytes(ps, "nginx").size(), 5u);
  EXPECT_EQ(collectors::getProcessBytes("a\nb\na b", "a"), (std::vector<std::string>{"a", "a b"}));

  // busybox's ps has PID first and a user column that may be a bare uid: the header says where the
  // pid is. Output without a PID column gives nothing rather than users taken for pids.
  auto bb = readFixture("ps_busybox.txt");
  EXPECT_EQ(collectors::psPidsForName(bb, "nginx"), (std::vector<int32_t>{2200, 2201, 2202, 3001}));
  EXPECT_EQ(collectors::psPidsForName(bb, "sshd"), (std::vector<int32_t>{812}));
  EXPECT_TRUE(collectors::psPidsForName(readFixture("ps_no_pid.txt"), "nginx").empty());
}

TEST(LimitFiles, ModesAndTheHardNofileLine) {
  // Mode 1 looks for the hard nofile line of a limits file; mode 0 takes the words of the first
  // line.
  auto hard = host::getSysOpenFileStat(fixture("limits_hard.conf"), 1);
  ASSERT_TRUE(hard.err.ok()) << hard.err.message();
  EXPECT_EQ(hard.words, (std::vector<std::string>{"*", "hard", "nofile", "65535"}));

  auto commented = host::getSysOpenFileStat(fixture("limits_commented.conf"), 1);
  EXPECT_TRUE(commented.limitUnable);
  // The message names the system's limits file whatever path was passed in.
  EXPECT_EQ(commented.err.message(), "/etc/security/limits.conf is commented, limit unable");

  auto first = host::getSysOpenFileStat(fixture("file-nr"), 0);
  EXPECT_EQ(first.words, (std::vector<std::string>{"1600", "0", "9223372036854775807"}));

  testfx::TempDir tmp;
  testfx::writeFile(tmp / "empty", "");
  // An empty file gives the same message as an unknown mode, even though mode 0 is valid.
  EXPECT_EQ(host::getSysOpenFileStat(tmp / "empty", 0).err.message(), "bad mode");
  EXPECT_EQ(host::getSysOpenFileStat(fixture("file-nr"), 2).err.message(), "bad mode");
  auto missing = host::getSysOpenFileStat(tmp / "missing", 1);
  EXPECT_FALSE(missing.err.ok());
  // limitUnable separates a file that sets no limit from one that cannot be read. OpenFileNum
  // relies on the difference: the first falls back to file-max, the second gives no samples.
  EXPECT_FALSE(missing.limitUnable);
}

TEST(OpenFileNum, UsesTheSmallerOfFileMaxAndTheHardLimit) {
  auto m = collectors::OpenFileNum(fixture("file-nr"), fixture("file-max"), fixture("limits_hard.conf"));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].metric(), "sys.host.open.file.used");
  EXPECT_EQ(m[0].value(), 1600);
  EXPECT_EQ(m[1].metric(), "sys.host.open.file.used.percent");
  EXPECT_EQ(m[1].value(), 0.0);  // 1600/65535 = 0.0244, a fraction rounded to one decimal
  EXPECT_EQ(m[2].metric(), "sys.host.open.file.max");
  EXPECT_EQ(m[2].value(), 65535);
  for (auto& s : m) EXPECT_EQ(s.tags(), "");

  auto unlimited = collectors::OpenFileNum(fixture("file-nr"), fixture("file-max"), fixture("limits_commented.conf"));
  ASSERT_EQ(unlimited.size(), 3u);
  // With no hard limit the maximum is file-max itself. A double cannot hold 2^63 - 1, so the
  // expected literal is rounded to 2^63 as well.
  EXPECT_EQ(unlimited[2].value(), 9223372036854775807.0);
}

TEST(OpenFileNum, UnreadableOrMalformedInputsGiveNothingButTheLimitsFileIsOptional) {
  testfx::TempDir tmp;
  testfx::writeFile(tmp / "blank", "\n");
  testfx::writeFile(tmp / "empty", "");
  testfx::writeFile(tmp / "words", "many files\n");
  testfx::writeFile(tmp / "badlimit.conf", "* hard nofile unlimited\n");
  testfx::writeFile(tmp / "half", "4000\t0\t8000\n");
  testfx::writeFile(tmp / "max", "10000\n");
  struct Case {
    std::string nr, max, limits;
  } cases[] = {
      {tmp / "missing", fixture("file-max"), fixture("limits_hard.conf")},
      {tmp / "blank", fixture("file-max"), fixture("limits_hard.conf")},  // no words: not a crash
      {tmp / "empty", fixture("file-max"), fixture("limits_hard.conf")},
      {tmp / "words", fixture("file-max"), fixture("limits_hard.conf")},
      {fixture("file-nr"), tmp / "words", fixture("limits_hard.conf")},
      {fixture("file-nr"), fixture("file-max"), tmp / "badlimit.conf"},
  };
  for (auto& c : cases) EXPECT_TRUE(collectors::OpenFileNum(c.nr, c.max, c.limits).empty()) << c.nr << " " << c.max << " " << c.limits;

  // No limits.conf at all (images without PAM limits), or one that cannot be read: file-max is the
  // limit and the three samples are sent.
  testfx::writeFile(tmp / "unreadable.conf/x", "");
  for (const std::string limits : {tmp / "missing.conf", tmp / "unreadable.conf"}) {
    auto m = collectors::OpenFileNum(fixture("file-nr"), fixture("file-max"), limits);
    ASSERT_EQ(m.size(), 3u) << limits;
    EXPECT_EQ(m[0].value(), 1600);
    EXPECT_EQ(m[2].value(), 9223372036854775807.0);
  }

  auto half = collectors::OpenFileNum(tmp / "half", tmp / "max", fixture("limits_commented.conf"));
  ASSERT_EQ(half.size(), 3u);
  EXPECT_EQ(half[1].value(), 0.4);
  EXPECT_EQ(half[2].value(), 10000);
}

TEST(ProcReader, ParsesStatWithAwkwardCommandNames) {
  // Blanks and parentheses in the command name must not shift the fields.
  std::string text = "42 (a) b (c)) R 1 42 42 0 -1 0 0 0 0 0 1234 567 0 0 20 0 3 0 8900 100 10 0\n";
  // The name runs from the first "(" to the last ")", and the numbered fields are counted from
  // there.
  auto st = host::ParsePidStat(text);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) b (c)");
  EXPECT_EQ(st->state, 'R');
  EXPECT_EQ(st->utime, 1234u);
  EXPECT_EQ(st->stime, 567u);
  EXPECT_EQ(st->starttime, 8900u);
  EXPECT_FALSE(host::ParsePidStat("42 (x) R 1 2"));
  // The length of 6 is given because a string built from the bare literal would stop at the first
  // NUL. The NUL after the last argument does not produce an extra empty one.
  EXPECT_EQ(host::ParseCmdline(std::string("a\0b c\0", 6)), (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(host::ParseCmdline("").empty());
}

TEST(ProcReader, FiguresOfOneProcess) {
  testfx::FakeProc proc;
  proc.add({300, {"/usr/sbin/worker", "-d"}, "worker", /*start*/ 500, /*pages*/ 2560, /*files*/ 4});
  host::ProcFs fs(proc.root());
  EXPECT_EQ(fs.Name(300), "worker");
  EXPECT_EQ(fs.OpenFiles(300), 4);
  EXPECT_EQ(fs.FdDirEntries(300), 6);  // with "." and ".."
  EXPECT_EQ(fs.FdDirEntries(301), 0);
  // FakeProc writes the start in clock ticks after boot, so this covers the way back: ticks to
  // seconds, plus btime, in milliseconds.
  EXPECT_EQ(fs.StartTimeMillis(300), (testfx::FakeProc::kBootTime + 500) * 1000);
  // The page size is asked from the system, so the test does not depend on 4 KiB pages. With
  // those, 2560 pages are 10 MiB, just under 1% of the 1 GiB total.
  uint64_t rss = 2560ull * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(fs.RssBytes(300), rss);
  auto pct = fs.MemoryPercent(300);
  ASSERT_TRUE(pct);
  EXPECT_FLOAT_EQ(*pct, static_cast<float>(rss * 100.0 / (testfx::FakeProc::kMemTotalKb * 1024.0)));
  std::string err;
  EXPECT_FALSE(fs.Cmdline(301, &err));
  EXPECT_FALSE(err.empty());
}

TEST(ProcessPercent, CountsDistinctTasksAgainstPidMax) {
  testfx::FakeProc proc;
  // Replaces the default of 32768, so that 32 tasks make exactly 50%.
  testfx::writeFile(proc.root() + "/sys/kernel/pid_max", "64\n");
  // 32 tasks over a few processes; one process has vanished (no task directory left).
  for (int p = 0; p < 4; ++p) {
    pid_t pid = 100 + p * 10;
    proc.add({pid, {"w"}, "w"});
    // Starts at 1 because add() has already made the task directory named after the pid. That
    // gives 8 tasks per process, 32 in all. The pids are 10 apart, so the task numbers of two
    // processes never overlap.
    for (int t = 1; t < 8; ++t) std::filesystem::create_directories(proc.pidDir(pid) + "/task/" + std::to_string(pid + t));
  }
  std::filesystem::create_directories(proc.pidDir(999));
  std::filesystem::create_directories(proc.root() + "/self/task/5");  // not a process number
  auto m = collectors::ProcessPercent(host::ProcFs(proc.root()));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].metric(), "sys.host.process.count.percent");
  EXPECT_EQ(m[0].value(), 50);
  EXPECT_EQ(m[1].metric(), "sys.host.process.count");
  EXPECT_EQ(m[1].value(), 32);

  std::filesystem::remove(proc.root() + "/sys/kernel/pid_max");
  // Without pid_max the plain count is withheld too, not just the percentage.
  EXPECT_TRUE(collectors::ProcessPercent(host::ProcFs(proc.root())).empty());
  EXPECT_TRUE(collectors::ProcessPercent(host::ProcFs(proc.root() + "/nothing")).empty());
}

TEST(DirSize, WholeTreeInApparentBytes) {
  testfx::TempDir tmp;
  std::string spool = tmp / "spool";
  testfx::writeFile(spool + "/a.data", std::string(3 * 1024 * 1024, 'x'));
  testfx::writeFile(spool + "/sub/b.data", std::string(2 * 1024 * 1024 + 512 * 1024, 'y'));
  std::filesystem::create_hard_link(spool + "/a.data", spool + "/sub/a.link");  // counted once
  std::filesystem::create_symlink("/etc", spool + "/etc-link");                  // not followed
  auto size = host::DirApparentSize(spool);
  ASSERT_TRUE(size);
  // The two files make 5.5 MiB; counting the hard link as well would give 8.5 MiB and break the
  // upper bound below.
  uint64_t files = 3 * 1024 * 1024 + 2 * 1024 * 1024 + 512 * 1024;
  EXPECT_GE(*size, files);
  EXPECT_LT(*size, files + 64 * 1024);  // plus the directories and the link themselves
  // Whole mebibytes are cut off, not rounded: 5.5 gives 5.
  EXPECT_EQ(*size / (1024 * 1024), 5u);
  EXPECT_FALSE(host::DirApparentSize(tmp / "missing"));
}

TEST(Numbers, StrictParsing) {
  double d;
  int64_t i;
  constexpr auto kOk = common::NumErr::None;
  EXPECT_EQ(common::ParseFloat("9223372036854775807", d), kOk);
  EXPECT_TRUE(common::ParseFloat("-1.5e3", d) == kOk && d == -1500);
  auto e = common::ParseFloat(" 1", d);
  // The whole text has to be a number: a leading blank, a trailing letter, an empty text or a lone
  // sign is refused.
  EXPECT_NE(e, kOk);
  EXPECT_EQ(common::NumErrText("strconv.ParseFloat", " 1", e), "strconv.ParseFloat: parsing \" 1\": invalid syntax");
  EXPECT_NE(common::ParseFloat("", d), kOk);
  EXPECT_NE(common::ParseFloat("1x", d), kOk);
  EXPECT_NE(common::ParseInt64("12a", i), kOk);
  EXPECT_NE(common::ParseInt64("-", i), kOk);
  EXPECT_TRUE(common::ParseInt64("-12", i) == kOk && i == -12);
  // This variant hides the error, so a caller cannot tell bad input from a real zero.
  EXPECT_EQ(common::ParseFloatOrZero("abc"), 0);
}
