/*
 * Checks the readers that turn kernel text files and statfs results into host metrics: CPU,
 * memory, load, mounts, disk usage, disk counters and network counters, plus the number parser.
 * Most tests walk a table of cases, feed either a fixture file or literal text to a reader, and
 * compare the filled record with numbers worked out by hand. Tests that look at timestamps install
 * a standing clock as the default first and reset it with a null pointer afterwards, since the
 * readers take no clock argument. Records are often reused between readings on purpose, to show
 * that old values do not survive.
 */
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/diskstats.h"
#include "agent/host/meminfo.h"
#include "agent/host/mounts.h"
#include "agent/host/netdev.h"
#include "agent/host/procstat.h"
#include "agent/host/regexp.h"
#include "agent/host/text.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/numbers.h"
#include "log/logger.h"
#include "support/config_scope.h"
#include "support/stepping_clock.h"

namespace host = agent::host;

namespace agent::host {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type; elsewhere a failed comparison would fall back to a generic dump. The fields are
// printed in the same order as the braces in the case tables, which lets a failure be compared
// with its row directly.
void PrintTo(const CpuUsage& u, std::ostream* os) {
  *os << "{" << u.User << " " << u.Nice << " " << u.System << " " << u.Idle << " " << u.Iowait << " " << u.Irq
      << " " << u.SoftIrq << " " << u.Steal << " " << u.Guest << " total " << u.Total << "}";
}
void PrintTo(const MountEntry& e, std::ostream* os) { *os << "{" << e.Device << " " << e.Point << " " << e.ReadOnly << "}"; }
}  // namespace agent::host

namespace {

std::string fixture(const std::string& name) { return std::string(FIXTURES_DIR) + "/host/" + name; }

// A value-returning function cannot use ASSERT, so an unreadable fixture records a failure under
// its name and the caller carries on with empty text.
std::string readFixture(const std::string& name) {
  auto s = common::ReadFile(fixture(name));
  EXPECT_TRUE(s.has_value()) << name;
  return s.value_or("");
}

// The time a reading is stamped with: a clock nobody sleeps on stands still.
constexpr int64_t kNowMillis = 1700000000123;
// Builds the clock in two steps because its start is given in whole seconds: 1700000000123 becomes
// a start of 1700000000 and a step of 123 ms. The odd milliseconds make a stamp that was cut to
// seconds show up in the comparison.
std::shared_ptr<testsupport::SteppingClock> fixedClock() {
  auto clock = std::make_shared<testsupport::SteppingClock>(kNowMillis / 1000);
  clock->Step(std::chrono::milliseconds(kNowMillis % 1000));
  return clock;
}

// Owns a freshly made directory for the length of a scope. The files written below it go away with
// it, so paths taken from it must not be used after the object ends.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hostreaders.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Parent directories are made first, so a nested name such as "eth0/speed" works. The stream is
  // a temporary that closes at the end of the statement, which puts the text in the file before a
  // reader opens it.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
};

}  // namespace

// ---- /proc/stat ----

TEST(ProcStat, ParsesColumnsAndTotals) {
  // The last number of each row is the total, the sum of the first eight. For the first row that
  // is 400+10+200+3000+50+5+20+15 = 3700; with the steal column gone it is 3685. The ninth number,
  // guest, is reported but not added, as the row with guest 7 and total 3700 shows.
  struct Case {
    std::string file;
    std::string cpu;
    host::CpuUsage want;
  } cases[] = {
      // 8 columns: no guest.
      {"proc_stat_8col", "cpu", {400, 10, 200, 3000, 50, 5, 20, 15, 0, 3700}},
      {"proc_stat_8col", "cpu1", {200, 5, 100, 1500, 25, 2, 10, 8, 0, 1850}},
      // 7 columns (no steal column yet): steal and guest 0.
      {"proc_stat_7col", "cpu", {400, 10, 200, 3000, 50, 5, 20, 0, 0, 3685}},
      {"proc_stat_7col", "cpu1", {200, 5, 100, 1500, 25, 2, 10, 0, 0, 1842}},
      // 10 columns: guest and guest_nice are already inside user and nice, so Total leaves them out.
      {"proc_stat_10col", "cpu", {400, 10, 200, 3000, 50, 5, 20, 15, 7, 3700}},
      {"proc_stat_10col", "cpu0", {200, 5, 100, 1500, 25, 3, 10, 7, 4, 1850}},
      // Captured from a live host (kernel 6.x).
      {"proc_stat_captured", "cpu1", {31388, 0, 13064, 98707, 412, 0, 210, 0, 0, 143781}},
  };
  for (const auto& c : cases) {
    host::ProcStat ps;
    ASSERT_TRUE(host::CurrentProcStat(ps, fixture(c.file).c_str()).ok());
    const host::CpuUsage* got = ps.Find(c.cpu);
    // This must be an ASSERT, because the next line dereferences the pointer and Find returns null
    // for an unknown name.
    ASSERT_NE(got, nullptr) << c.file << " " << c.cpu;
    EXPECT_EQ(*got, c.want) << c.file << " " << c.cpu;
  }
}

TEST(ProcStat, ProcessCountersAndIgnoredLines) {
  host::ProcStat ps;
  ASSERT_TRUE(host::CurrentProcStat(ps, fixture("proc_stat_8col").c_str()).ok());
  EXPECT_EQ(ps.Ctxt, 5000u);
  EXPECT_EQ(ps.Processes, 321u);
  EXPECT_EQ(ps.ProcsRunning, 2u);
  EXPECT_EQ(ps.ProcsBlocked, 1u);
  // Three entries are the aggregate "cpu" line and two processors, kept in file order, so the
  // aggregate comes first.
  ASSERT_EQ(ps.Cpus.size(), 3u);
  EXPECT_EQ(ps.Cpus[0].first, "cpu");
  EXPECT_EQ(ps.Cpus[2].first, "cpu1");

  // A name-only CPU line and a blank line are ignored; a bad ctxt number becomes 0.
  ASSERT_TRUE(host::CurrentProcStat(ps, fixture("proc_stat_10col").c_str()).ok());
  EXPECT_EQ(ps.Find("cpu2"), nullptr);
  EXPECT_EQ(ps.Cpus.size(), 3u);
  // The same record held 5000 from the previous fixture, so 0 here also shows that the old value
  // does not linger when the new one cannot be parsed.
  EXPECT_EQ(ps.Ctxt, 0u);
  EXPECT_EQ(ps.Processes, 12u);
}

TEST(ProcStat, BadColumnIsSkippedAndDuplicateReplaces) {
  host::ProcStat ps;
  // A column that does not parse keeps its place and counts as 0: "1 x 2 4" gives User 1, Nice 0,
  // System 2, Idle 4 and a total of 7, with nothing shifted to the left. For the repeated cpu7 the
  // later line wins, giving 4 x 2 = 8 and not the sum 12. Names are compared as plain text, so
  // cpu007 and cpu7 are separate entries and even cpux is kept.
  host::ParseProcStat("cpu3 1 x 2 4\ncpu7 1 1 1 1\ncpu7 2 2 2 2\ncpux 5 5\ncpu007 9 9\n", ps);
  const host::CpuUsage* c3 = ps.Find("cpu3");
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ(c3->User, 1u);
  EXPECT_EQ(c3->Nice, 0u);
  EXPECT_EQ(c3->System, 2u);
  EXPECT_EQ(c3->Idle, 4u);
  EXPECT_EQ(c3->Total, 7u);
  ASSERT_NE(ps.Find("cpu7"), nullptr);
  EXPECT_EQ(ps.Find("cpu7")->Total, 8u);
  EXPECT_EQ(ps.Cpus.size(), 4u);  // cpu3, cpu7, cpux, cpu007
  ASSERT_NE(ps.Find("cpux"), nullptr);
  EXPECT_EQ(ps.Find("cpux")->Total, 10u);
  ASSERT_NE(ps.Find("cpu007"), nullptr);
  EXPECT_EQ(ps.Find("cpu007")->User, 9u);
  EXPECT_EQ(ps.Find("cpu7000"), nullptr);

  // Reusing the record for the next reading forgets the old lines.
  host::ParseProcStat("cpu0 1 1\n", ps);
  EXPECT_EQ(ps.Find("cpu7"), nullptr);
  EXPECT_EQ(ps.Find("cpux"), nullptr);
  EXPECT_EQ(ps.Cpus.size(), 1u);
}

TEST(ProcStat, MissingFileIsAnError) {
  host::ProcStat ps;
  auto st = host::CurrentProcStat(ps, "/nonexistent/stat");
  EXPECT_FALSE(st.ok());
  // The path has to appear in the message, so that a log line tells which file could not be read.
  EXPECT_NE(st.message().find("/nonexistent/stat"), std::string::npos);
}

// ---- /proc/meminfo and /proc/loadavg ----

TEST(MemInfo, ReadsWantedKeys) {
  host::Mem m;
  ASSERT_TRUE(host::MemInfo(m, fixture("meminfo_old_kernel").c_str()).ok());
  EXPECT_EQ(m.MemTotal, 8000000u);
  EXPECT_EQ(m.MemFree, 1000000u);
  EXPECT_EQ(m.MemAvailable, 0u);
  EXPECT_EQ(m.Buffers, 500000u);
  EXPECT_EQ(m.Cached, 1500000u);
  EXPECT_EQ(m.SwapTotal, 2000000u);
  EXPECT_EQ(m.SwapFree, 1500000u);
  // Swap used is derived and not read from the file: 2000000 - 1500000 = 500000.
  EXPECT_EQ(m.SwapUsed, 500000u);

  // The second reading goes into the same record, so the zero swap values also prove that the
  // 2000000 of the first reading was cleared.
  ASSERT_TRUE(host::MemInfo(m, fixture("meminfo_captured").c_str()).ok());
  EXPECT_EQ(m.MemTotal, 24683548u);
  EXPECT_EQ(m.MemAvailable, 23138532u);
  EXPECT_EQ(m.SwapTotal, 0u);
  EXPECT_EQ(m.SwapUsed, 0u);
}

TEST(MemInfo, SkipsLinesOfAnotherShape) {
  // Only lines of exactly a key, a number and a unit count. MemTotal has a fourth word, MemFree
  // has no number and Cached has no unit, so all three stay 0. SwapCached must not be taken for
  // Cached by a partial match of the name, or Cached would read 5.
  auto m = host::ParseMemInfo(
      "MemTotal: 100 kB extra\nMemFree: abc kB\nCached: 7\n\n   \nSwapCached: 5 kB\nBuffers: 3 kB\nSwapFree: 1 kB\n");
  EXPECT_EQ(m.MemTotal, 0u);
  EXPECT_EQ(m.MemFree, 0u);
  EXPECT_EQ(m.Cached, 0u);
  EXPECT_EQ(m.Buffers, 3u);
  // Swap used wraps when SwapFree exceeds SwapTotal, as the kernel's counters would.
  EXPECT_EQ(m.SwapUsed, std::numeric_limits<uint64_t>::max());
}

TEST(LoadAvg, ParsesAndRejects) {
  host::Loadavg l;
  ASSERT_TRUE(host::LoadAvg(l, fixture("loadavg").c_str()).ok());
  EXPECT_DOUBLE_EQ(l.Avg1min, 0.25);
  EXPECT_DOUBLE_EQ(l.Avg5min, 1.05);
  EXPECT_DOUBLE_EQ(l.Avg15min, 12.345);

  // The inputs are empty text, too few fields, a word in place of a number, blanks only, and a
  // value too large for a double.
  for (const char* bad : {"", "1.0 2.0", "1.0 x 3.0 1/2 3", "  \n", "1e999 1 1"}) {
    // The record starts at 7 so that a partial write can be seen: in "1.0 x 3.0" the first number
    // is fine, yet it must not be stored once the second fails.
    host::Loadavg got{7, 7, 7};
    EXPECT_FALSE(host::ParseLoadAvg(bad, got).ok()) << bad;
    EXPECT_EQ(got.Avg1min, 7) << bad;
  }
  EXPECT_FALSE(host::LoadAvg(l, "/nonexistent/loadavg").ok());
}

// ---- patterns and mounts ----

TEST(CheckRegexpList, WhiteAndBlackUse) {
  // Every row follows one rule: the result is true when "some pattern matched" equals the white
  // flag. An empty list matches nothing, so it refuses everything as a whitelist and lets
  // everything through as a blacklist. An invalid pattern counts as one that did not match and
  // does not end the search.
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    bool white;
    bool want;
  } cases[] = {
      {"sda", {}, true, false},
      {"sda", {}, false, true},
      {"sda", {"^sd"}, true, true},
      {"nvme0n1", {"^sd"}, true, false},
      {"loop3", {"^loop", "^ram"}, false, false},
      {"sda", {"^loop", "^ram"}, false, true},
      {"/dev/sda1", {"sda"}, true, true},  // unanchored
      {"sda", {"("}, true, false},          // invalid: never matches
      {"sda", {"(", "a$"}, true, true},     // later valid pattern still tried
      {"sda", {"("}, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::CheckRegexpList(c.text, c.patterns, c.white), c.want)
        << c.text << " white=" << c.white << " first=" << (c.patterns.empty() ? "" : c.patterns[0]);
}

TEST(ListMountPoint, SelectionAndDeduplication) {
  using Entries = std::vector<host::MountEntry>;
  // Fills a selection from six lists, in the order device, point, type, first the whitelists and
  // then the blacklists. The order matters when adding a case, as all six parameters have the same
  // type and a mix-up would compile.
  auto sel = [](std::vector<std::string> devW, std::vector<std::string> pointW, std::vector<std::string> typeW,
                std::vector<std::string> devB, std::vector<std::string> pointB, std::vector<std::string> typeB) {
    host::MountSelection f;
    f.Device.White = devW;
    f.Point.White = pointW;
    f.Type.White = typeW;
    f.Device.Black = devB;
    f.Point.Black = pointB;
    f.Type.Black = typeB;
    return f;
  };
  const std::string text = readFixture("mounts_mixed");
  // An entry needs a match in a whitelist, and an empty whitelist on another column does not hold
  // it back. A blacklist match on any column then removes it: in the last case /dev/sda1 at "/"
  // passes the point pattern "^/$" but is dropped by the device pattern "sda". The wanted entries
  // are compared as a sequence, so their order is checked too.
  struct Case {
    const char* name;
    host::MountSelection sel;
    Entries want;
  } cases[] = {
      {"any device",
       sel({"."}, {}, {}, {}, {}, {}),
       {{"sysfs", "/sys", "0"},
        {"proc", "/proc", "0"},
        {"/dev/sda1", "/", "0"},
        // Mounted three times: once, under the shortest point, with the flag of the first line.
        {"/dev/sdb1", "/data", "1"},
        {"tmpfs", "/run", "0"},
        {"tmpfs", "/run/user/1000", "0"},
        {"/dev/sdc1", "/backup", "1"},
        {"server:/export", "/mnt/nfs", "0"}}},
      {"no whitelist selects nothing", sel({}, {}, {}, {}, {}, {}), {}},
      {"type whitelist, point blacklist",
       sel({}, {}, {"xfs|ext4"}, {}, {"^/backup"}, {}),
       {{"/dev/sda1", "/", "0"}, {"/dev/sdb1", "/data", "1"}}},
      {"blacklist on type beats device whitelist",
       sel({"^/dev"}, {}, {}, {}, {}, {"xfs"}),
       {{"/dev/sda1", "/", "0"}, {"/dev/sdc1", "/backup", "1"}}},
      {"point whitelist, device blacklist",
       sel({}, {"^/run", "^/$"}, {}, {"sda"}, {}, {}),
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/run/user/1000", "0"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(host::ParseMounts(text, c.sel), c.want) << c.name;
}


TEST(DeviceUsage, ComputedFromStatfs) {
  // The numbers in braces are total, free and available blocks, total and free inodes, and block
  // size. In the ordinary row used is (1000-400) x 4096 = 2457600 and free is 300 x 4096 =
  // 1228800. The used percentage is 600 / (600+300), about 66.7, because the divisor is used plus
  // available and not the total. A zero divisor gives 100 percent used, for blocks and inodes
  // alike.
  struct Case {
    const char* name;
    host::FsStat fs;
    std::string ro;
    uint64_t all, used, free;
    double usedPct;
    uint64_t inodesUsed;
    double inodesUsedPct;
    double readOnly;
  } cases[] = {
      // 100 blocks reserved for root count neither as used nor as available.
      {"ordinary", {1000, 400, 300, 100, 25, 4096}, "0", 4096000, 2457600, 1228800, 100.0 * 600 / 900, 75, 75, 0},
      {"read-only", {10, 5, 5, 10, 10, 1024}, "1", 10240, 5120, 5120, 50, 0, 0, 1},
      {"no blocks", {0, 0, 0, 0, 0, 4096}, "0", 0, 0, 0, 100, 0, 100, 0},
      {"no inodes", {8, 4, 4, 0, 0, 512}, "0", 4096, 2048, 2048, 50, 0, 100, 0},
      // Everything free but all of it reserved: full for users, never 0/0.
      {"all reserved", {100, 100, 0, 5, 5, 4096}, "0", 409600, 0, 0, 100, 0, 0, 0},
      {"unreadable flag", {2, 1, 1, 2, 1, 1}, "x", 2, 1, 1, 50, 1, 50, 0},
  };
  for (const auto& c : cases) {
    auto u = host::ComputeDeviceUsage("/dev/x", "/x", c.ro, c.fs);
    EXPECT_EQ(u.BlocksAll, c.all) << c.name;
    EXPECT_EQ(u.BlocksUsed, c.used) << c.name;
    EXPECT_EQ(u.BlocksFree, c.free) << c.name;
    EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, c.usedPct) << c.name;
    // The free percentage is the complement of the used one, not free over all: the ordinary row
    // gives about 33.3, where 300 of 1000 blocks would give 30.
    EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - c.usedPct) << c.name;
    EXPECT_EQ(u.InodesAll, c.fs.Files) << c.name;
    EXPECT_EQ(u.InodesUsed, c.inodesUsed) << c.name;
    EXPECT_DOUBLE_EQ(u.InodesUsedPercent, c.inodesUsedPct) << c.name;
    EXPECT_DOUBLE_EQ(u.InodesFreePercent, 100 - c.inodesUsedPct) << c.name;
    EXPECT_EQ(u.ReadOnly, c.readOnly) << c.name;
  }
}

TEST(DeviceUsage, StatfsOfARealDirectory) {
  TempDir dir;
  host::DeviceUsage u;
  ASSERT_TRUE(host::BuildDeviceUsage("tmp", dir.path.string(), "0", u).ok());
  // The struct keyword is required, since a function of the same name hides the type.
  struct statfs s;
  ASSERT_EQ(statfs(dir.path.c_str(), &s), 0);
  // Only totals are compared with a second statfs call; used and free amounts can change between
  // the two calls while other processes write to the same file system. The unit of f_blocks is
  // f_frsize.
  EXPECT_EQ(u.BlocksAll, uint64_t(s.f_blocks) * uint64_t(s.f_frsize));
  EXPECT_EQ(u.InodesAll, uint64_t(s.f_files));
  EXPECT_EQ(u.MountPoint, dir.path.string());
  auto st = host::BuildDeviceUsage("gone", "/nonexistent/mount", "0", u);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("/nonexistent/mount"), std::string::npos);
}

// ---- /proc/diskstats ----

TEST(KernelGate, LineLengthAgainstRelease) {
  // The three flags tell whether a line of 14, 18 or 20 fields is accepted on that release. The
  // borders lie at 4.18 and 5.5: below 4.18 only 14 fits, from 4.18 up to 5.4 only 18, from 5.5 on
  // only 20. A release without a readable major and minor number accepts no length at all.
  struct Case {
    std::string release;
    bool w14, w18, w20;
  } cases[] = {
      {"3.10.0-1160.el7.x86_64", true, false, false},
      {"4.17.19", true, false, false},
      {"4.18.0-305.el8.x86_64", false, true, false},
      {"5.4.0-150-generic", false, true, false},
      {"5.5.0", false, false, true},
      {"6.18.44-fc-v1782", false, false, true},
      {"", false, false, false},
      {"6", false, false, false},
      {"x.4.1", false, false, false},
      {"5.y", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::CheckKernelRelease(14, c.release), c.w14) << c.release;
    EXPECT_EQ(host::CheckKernelRelease(18, c.release), c.w18) << c.release;
    EXPECT_EQ(host::CheckKernelRelease(20, c.release), c.w20) << c.release;
    // A length outside the three known formats is refused on each release, including those that
    // parse.
    EXPECT_FALSE(host::CheckKernelRelease(15, c.release)) << c.release;
  }
}

TEST(KernelGate, VersionErrors) {
  host::KernelVersion v;
  ASSERT_TRUE(host::GeneKernelVersion("5.4.0-150-generic", v).ok());
  // Just major and minor are kept; the patch level and the distribution suffix are dropped.
  EXPECT_EQ(v.String(), "5.4");
  auto st = host::GeneKernelVersion("6", v);
  // The text is compared in full, including its odd capital V, so rewording the message means
  // changing this line too.
  EXPECT_EQ(st.message(), "InValid kernel version: 6");
  st = host::GeneKernelVersion("x.4", v);
  // rfind with position 0 is a prefix test. The tail after "err: " comes from the number parser
  // and is left out of the comparison.
  EXPECT_EQ(st.message().rfind("parse major version: x.4 failed, err: ", 0), 0u) << st.message();
  st = host::GeneKernelVersion("5.y.1", v);
  EXPECT_EQ(st.message().rfind("parse minor version: 5.y.1 failed, err: ", 0), 0u) << st.message();
}

TEST(DiskStats, ParsesEachFormatOnItsKernel) {
  // An empty device list means that the file was read without error but no line fitted the
  // release. The 5.10.0 row guards the version comparison: minor numbers are compared as integers,
  // so 5.10 comes after 5.5 and wants 20 fields, whereas a decimal reading would place it before
  // 5.5.
  struct Case {
    std::string file;
    std::string release;
    std::vector<std::string> devices;
  } cases[] = {
      {"diskstats_14", "3.10.0-1160.el7.x86_64", {"sda", "dm-0"}},  // sda1 and loop0 never read
      {"diskstats_14", "5.4.0-150-generic", {}},
      {"diskstats_18", "5.4.0-150-generic", {"sda", "nvme0n1"}},
      {"diskstats_18", "5.10.0", {}},
      {"diskstats_20", "6.18.44-fc-v1782", {"vda"}},
      {"diskstats_20", "", {}},  // release not recorded yet
  };
  for (const auto& c : cases) {
    std::vector<host::DiskStats> out;
    ASSERT_TRUE(host::ParseDiskStats(readFixture(c.file), 42000, c.release, out).ok()) << c.file;
    std::vector<std::string> names;
    for (auto& d : out) names.push_back(d.Device);
    EXPECT_EQ(names, c.devices) << c.file << " on " << c.release;
  }
}

// Each line format on each kernel generation: only the kernel's own format is read.
TEST(DiskStats, EveryFormatOnEveryKernel) {
  const std::string kernels[] = {"3.10.0-1160.el7.x86_64", "4.18.0-553.el8_10.x86_64", "5.4.0-150-generic",
                                 "6.1.0-18-amd64"};
  struct Case {
    std::string file;
    std::vector<std::string> devices;  // read on its own kernel
    size_t kernel;                     // index of that kernel
  } cases[] = {
      {"diskstats_14", {"sda", "dm-0"}, 0},
      {"diskstats_18", {"sda", "nvme0n1"}, 1},
      {"diskstats_18", {"sda", "nvme0n1"}, 2},
      {"diskstats_20", {"vda"}, 3},
  };
  for (const auto& c : cases) {
    for (size_t k = 0; k < std::size(kernels); ++k) {
      // Ten of the sixteen pairings mismatch, so the capture is in place before parsing to take
      // the error lines they may log.
      logging::ErrorCapture quiet;
      std::vector<host::DiskStats> out;
      ASSERT_TRUE(host::ParseDiskStats(readFixture(c.file), 42000, kernels[k], out).ok());
      std::vector<std::string> names;
      for (auto& d : out) names.push_back(d.Device);
      // The 18-field format is native to two of the listed kernels, so the index alone is not
      // enough: each of its two rows must also expect devices on the other row's kernel.
      const bool own = k == c.kernel || (c.file == "diskstats_18" && (k == 1 || k == 2));
      EXPECT_EQ(names, own ? c.devices : std::vector<std::string>{}) << c.file << " on " << kernels[k];
    }
  }
}

// A line format that does not match the kernel (a 14-field file on a 6.x kernel) is logged once per
// device, and again when the device's format changes; every skipped line is counted.
TEST(DiskStats, FormatMismatchLoggedOncePerDeviceAndFormat) {
  const std::string six = "6.1.0-18-amd64";
  // These are eleven counters; with major, minor and name a line has 14 fields. Appending four
  // zeros makes 18 and six makes 20. Only the sdx line grows in the texts below, while nvmex keeps
  // 14 fields throughout.
  const std::string fields11 = " 10 2 300 40 5 1 80 20 0 30 60";
  const std::string d14 = "8 0 sdx" + fields11 + "\n259 0 nvmex" + fields11 + "\n";
  const std::string d18 = "8 0 sdx" + fields11 + " 0 0 0 0\n259 0 nvmex" + fields11 + "\n";
  const std::string d20 = "8 0 sdx" + fields11 + " 0 0 0 0 0 0\n259 0 nvmex" + fields11 + "\n";
  // The steps share state through the parser, which remembers between calls what it has logged for
  // a device, so they have to run in this order. Only the latest format counts: the last step logs
  // sdx at 14 fields again although the first step had already done so. The skipped count does not
  // depend on logging and stays at 2 in the silent steps.
  struct Step {
    // A reference is enough here, as the three texts are declared before the table and outlive it.
    const std::string& text;
    std::vector<std::string> logged;  // devices named in the ERROR lines of this reading
    int64_t skipped;
  } steps[] = {
      {d14, {"sdx", "nvmex"}, 2},
      {d14, {}, 2},
      {d14, {}, 2},
      {d18, {"sdx"}, 2},  // sdx's format changed; nvmex's did not
      {d18, {}, 2},
      {d20, {}, 1},       // sdx now matches
      {d14, {"sdx"}, 2},  // and mismatches again
  };
  int i = 0;
  for (const auto& s : steps) {
    // The counter is global and earlier tests may have raised it, so each step checks the
    // difference and not the value.
    const int64_t before = host::KernelFormatMismatchNum.load();
    std::vector<std::string> lines;
    {
      logging::ErrorCapture capture;
      std::vector<host::DiskStats> out;
      ASSERT_TRUE(host::ParseDiskStats(s.text, 0, six, out).ok());
      // The lines are copied out because the capture object ends with this block.
      lines = capture.Lines();
    }
    std::vector<std::string> devices;
    for (const auto& l : lines) {
      EXPECT_EQ(l.rfind("[util][KernelVersion][Compare] compare kernel version got false, version: 6.1, size: ", 0), 0u) << l;
      // Cuts out the word after "device: ". The label is 8 characters long, so the name starts at
      // its position plus 8 and runs to the next space.
      devices.push_back(l.substr(l.find("device: ") + 8, l.find(' ', l.find("device: ") + 8) - l.find("device: ") - 8));
    }
    EXPECT_EQ(devices, s.logged) << "step " << i;
    EXPECT_EQ(host::KernelFormatMismatchNum.load() - before, s.skipped) << "step " << i;
    ++i;
  }
}

TEST(DiskStats, FieldsOfALine) {
  std::vector<host::DiskStats> out;
  ASSERT_TRUE(host::ParseDiskStats(readFixture("diskstats_18"), 1700000000500, "5.4.0", out).ok());
  ASSERT_EQ(out.size(), 2u);
  // The second device is checked because its eleven counters all differ, so two swapped columns
  // cannot go unnoticed.
  const auto& n = out[1];
  EXPECT_EQ(n.Major, 259);
  EXPECT_EQ(n.Minor, 0);
  EXPECT_EQ(n.Device, "nvme0n1");
  EXPECT_EQ(n.ReadRequests, 99u);
  EXPECT_EQ(n.ReadMerged, 3u);
  EXPECT_EQ(n.ReadSectors, 2048u);
  EXPECT_EQ(n.MsecRead, 17u);
  EXPECT_EQ(n.WriteRequests, 44u);
  EXPECT_EQ(n.WriteMerged, 6u);
  EXPECT_EQ(n.WriteSectors, 512u);
  EXPECT_EQ(n.MsecWrite, 9u);
  EXPECT_EQ(n.IosInProgress, 1u);
  EXPECT_EQ(n.MsecTotal, 20u);
  EXPECT_EQ(n.MsecWeightedTotal, 26u);
  // The stamp is the time passed in by the caller, unchanged; the parser does not read a clock
  // itself.
  EXPECT_EQ(n.TS, 1700000000500);
}

TEST(DiskStats, MalformedNumberDiscardsTheReading) {
  // The list starts with three entries so that the final check shows it was emptied, not merely
  // left alone. The line "short" is skipped without an error, but "3x0" in a line of the right
  // length fails the whole reading, and the valid sda line is thrown away with it.
  std::vector<host::DiskStats> out(3);
  const std::string text =
      "8 0 sda 10 2 300 40 5 1 80 20 0 30 60\n"
      "short\n"
      "8 16 sdb 10 2 3x0 40 5 1 80 20 0 30 60\n";
  auto st = host::ParseDiskStats(text, 0, "3.10.0", out);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("3x0"), std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST(DiskStats, MissingFileAndReadingTime) {
  std::vector<host::DiskStats> out;
  const std::string el7 = "3.10.0-1160.el7.x86_64";
  auto st = host::ListDiskStats(out, el7, "/nonexistent/diskstats");
  EXPECT_EQ(st.message(), "/nonexistent/diskstats not exists");

  // ListDiskStats stamps entries from the default clock, which has to stand still for the exact
  // comparison below. The call with a null pointer at the end takes the fixed clock out again for
  // later tests.
  common::SetDefaultClock(fixedClock());
  // Without a release (not recorded yet) every line is rejected.
  ASSERT_TRUE(host::ListDiskStats(out, "", fixture("diskstats_14").c_str()).ok());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(host::ListDiskStats(out, el7, fixture("diskstats_14").c_str()).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].TS, kNowMillis);
  EXPECT_EQ(out[1].TS, kNowMillis);
  common::SetDefaultClock(nullptr);
}

// ---- /proc/net/dev ----

TEST(NetIfs, PrefixesIdleInterfacesAndCounters) {
  // Holds one speed file per interface, in Mbit/s. docker0 gets none, so the known, unknown,
  // unparsable and absent speeds are all covered.
  TempDir speeds;
  speeds.write("eth0/speed", "1000\n");
  speeds.write("bond0.100/speed", "-1\n");
  speeds.write("lo/speed", "garbage");
  common::SetDefaultClock(fixedClock());

  // An empty prefix list selects every interface that is not idle or malformed. A prefix that
  // matches nothing gives an empty list and still succeeds.
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      {{"eth", "bond"}, {"eth0", "bond0.100"}},
      {{}, {"lo", "eth0", "bond0.100", "docker0", "eventbus0"}},  // ifb0 idle, odd0 short
      {{"wlan"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<host::NetIf> out;
    ASSERT_TRUE(host::NetIfs(c.prefixes, out, fixture("net_dev_mixed").c_str(), speeds.path.string()).ok());
    std::vector<std::string> names;
    for (auto& n : out) names.push_back(n.Iface);
    EXPECT_EQ(names, c.want);
  }

  std::vector<host::NetIf> out;
  ASSERT_TRUE(host::NetIfs({"eth0"}, out, fixture("net_dev_mixed").c_str(), speeds.path.string()).ok());
  ASSERT_EQ(out.size(), 1u);
  const auto& e = out[0];
  EXPECT_EQ(e.InBytes, 125000000);
  EXPECT_EQ(e.InPackages, 4401);
  EXPECT_EQ(e.InErrors, 2);
  EXPECT_EQ(e.InDropped, 1);
  EXPECT_EQ(e.InMulticast, 9);
  EXPECT_EQ(e.OutBytes, 250000000);
  EXPECT_EQ(e.OutPackages, 3209);
  EXPECT_EQ(e.OutErrors, 1);
  EXPECT_EQ(e.OutDropped, 3);
  // The totals add both directions: 125000000 + 250000000 bytes, 4401 + 3209 packets, 2 + 1 errors
  // and 1 + 3 drops.
  EXPECT_EQ(e.TotalBytes, 375000000);
  EXPECT_EQ(e.TotalPackages, 7610);
  EXPECT_EQ(e.TotalErrors, 3);
  EXPECT_EQ(e.TotalDropped, 4);
  // One second of a 1000 Mbit/s link is 125000000 bytes.
  EXPECT_DOUBLE_EQ(e.InPercent, 100);
  // The percentage is not capped at 100, and it is worked out from the raw counters of this one
  // reading: 250000000 / 125000000 = 200 percent.
  EXPECT_DOUBLE_EQ(e.OutPercent, 200);
  EXPECT_EQ(e.TS, kNowMillis);

  // Speed -1 (unknown), unparsable or missing: no percentages.
  ASSERT_TRUE(host::NetIfs({"bond", "lo", "docker"}, out, fixture("net_dev_mixed").c_str(), speeds.path.string()).ok());
  // The list still held eth0 from the call before; a size of 3 shows that it is replaced and not
  // appended to.
  ASSERT_EQ(out.size(), 3u);
  for (const auto& n : out) {
    EXPECT_EQ(n.InPercent, 0) << n.Iface;
    EXPECT_EQ(n.OutPercent, 0) << n.Iface;
  }
  common::SetDefaultClock(nullptr);
  EXPECT_FALSE(host::NetIfs({}, out, "/nonexistent/dev").ok());
}

// Interface names of the full 15 characters with dots and dashes (VLANs, bridges, veths) reach the
// colon; counters beyond 2^63 are read as the kernel prints them (unsigned 64-bit).
TEST(NetIfs, LongNamesWithDotsAndDashesAndLargeCounters) {
  // The last two rows differ from each other only in the fifteenth character, so they fail if a
  // name or prefix is cut short. The speed directory does not exist in this test, which must not
  // make the reading fail.
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"lo", "br-3f2a9c1d7e4b", "bond0.1024-lan1", "veth.a-b.c-d.ef", "eth0.100"}},
      {{"br-", "eth0."}, {"br-3f2a9c1d7e4b", "eth0.100"}},
      {{"bond0.1024-lan1"}, {"bond0.1024-lan1"}},
      {{"bond0.1024-lan2"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<host::NetIf> out;
    ASSERT_TRUE(host::NetIfs(c.prefixes, out, fixture("net_dev_long_names").c_str(), "/nonexistent").ok());
    std::vector<std::string> names;
    for (auto& n : out) names.push_back(n.Iface);
    EXPECT_EQ(names, c.want);
  }
  std::vector<host::NetIf> out;
  ASSERT_TRUE(host::NetIfs({"br-", "bond"}, out, fixture("net_dev_long_names").c_str(), "/nonexistent").ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].InBytes, UINT64_MAX);
  // 2^63 + 1 does not fit a signed 64-bit integer and a double would round it to 2^63, so this
  // value catches a detour through either type.
  EXPECT_EQ(out[0].InPackages, (1ULL << 63) + 1);
  EXPECT_EQ(out[0].OutBytes, 1ULL << 63);
  EXPECT_EQ(out[0].TotalBytes, (1ULL << 63) - 1);  // wraps like the counters
  EXPECT_EQ(out[1].InBytes, 52000u);
  EXPECT_EQ(out[1].InMulticast, 3u);
  EXPECT_EQ(out[1].OutDropped, 1u);
}

TEST(NetIfs, CapturedFile) {
  std::vector<host::NetIf> out;
  ASSERT_TRUE(host::NetIfs({}, out, fixture("net_dev_captured").c_str(), "/nonexistent").ok());
  std::vector<std::string> names;
  for (auto& n : out) names.push_back(n.Iface);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0"}));
}

// ---- helpers ----

TEST(Numbers, ParseLikeTheKernelPrints) {
  // Both edges of each range are tried: the largest unsigned value parses and one more is a range
  // error. The unsigned parser refuses any sign, even a plus.
  uint64_t u;
  EXPECT_EQ(common::ParseUint64("18446744073709551615", u), common::NumErr::None);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(common::ParseUint64("18446744073709551616", u), common::NumErr::Range);
  EXPECT_EQ(common::ParseUint64("-1", u), common::NumErr::Syntax);
  EXPECT_EQ(common::ParseUint64("+1", u), common::NumErr::Syntax);
  EXPECT_EQ(common::ParseUint64("12a", u), common::NumErr::Syntax);
  // After a syntax error the output is 0; the 12 read before the bad letter in "12a" is not kept.
  EXPECT_EQ(u, 0u);
  int64_t i;
  EXPECT_EQ(common::ParseInt64("-9223372036854775808", i), common::NumErr::None);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(common::ParseInt64("9223372036854775808", i), common::NumErr::Range);
  // A signed value that is too large is clamped to the maximum as well as reported as a range
  // error.
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(common::ParseInt64("-", i), common::NumErr::Syntax);
  EXPECT_EQ(common::ParseInt64("+-1", i), common::NumErr::Syntax);
  EXPECT_EQ(common::NumErrText("x", common::NumErr::Syntax), "parsing \"x\": invalid syntax");
}

// The content must arrive whole however many reads it takes. The same buffer then takes a 3-byte
// file, which shows that it shrinks to the new length and keeps no tail of the 100000 bytes
// before.
TEST(ReadProcFile, LargeFileInOneBuffer) {
  TempDir dir;
  std::string big(100000, 'a');
  dir.write("big", big);
  std::string buf;
  ASSERT_TRUE(host::ReadProcFile((dir.path / "big").string(), buf).ok());
  EXPECT_EQ(buf, big);
  dir.write("small", "xyz");
  ASSERT_TRUE(host::ReadProcFile((dir.path / "small").string(), buf).ok());
  EXPECT_EQ(buf, "xyz");
}
