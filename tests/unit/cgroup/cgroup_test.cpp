/*
 * Checks the agent's cgroup code against fake hierarchies built from plain files. Tests on the
 * fixture write a mount table, and where needed a process's group line, into a temporary
 * directory, hand those paths to the code, then read back the controller files and the captured
 * log lines. A stepping clock installed as the default lets the code's pauses pass at once and be
 * added up. Because plain files keep exactly the text written to them, the tests can tell a value
 * the agent wrote from one it left alone. The last two tests need no fixture and cover the kernel
 * release string.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "common/clock.h"
#include "common/file.h"
#include "log/logger.h"
#include "support/stepping_clock.h"

namespace cg = agent::cgroup;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/cgrouptest.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Creates the parent directories, so one call can lay out a nested group, and replaces an
  // existing file, so the cases of a table can reuse one name. The temporary stream closes at the
  // end of its statement, which puts the text on disk before the path is returned.
  std::string write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
    return (path / rel).string();
  }
  // The marker keeps a file that does not exist apart from an empty one; the tests below expect
  // each of them in different cases.
  std::string read(const std::string& rel) const { return common::ReadFile((path / rel).string()).value_or("<missing>"); }
};

// googletest builds a new fixture for each test, so every test starts with an empty directory and
// a clock that has recorded no pauses.
class CGroup : public ::testing::Test {
 protected:
  void SetUp() override { common::SetDefaultClock(clock); }
  // The default clock outlives the fixture, so the test's own clock is taken out again before the
  // next test.
  void TearDown() override { common::SetDefaultClock(nullptr); }
  // Pauses pass at once and are recorded.
  std::shared_ptr<testsupport::SteppingClock> clock = std::make_shared<testsupport::SteppingClock>();
  // Milliseconds of all pauses so far.
  int64_t slept() const {
    int64_t ms = 0;
    for (auto d : clock->Sleeps()) ms += d.count();
    return ms;
  }
  TempDir dir;
  // The lines `run` logs, as "LEVEL message" without line ends.
  static std::vector<std::string> captureLines(const std::function<void()>& run) {
    std::vector<std::string> got;
    // The handler refers to the local vector, so it has to be removed before this function
    // returns; a line logged later would otherwise be added to a dead object.
    logging::SetLineHandler([&](int level, std::string_view msg) {
      // A level outside these three is kept as OTHER, so an unexpected line makes a comparison
      // fail instead of disappearing.
      const char* name = level == logging::LevelError  ? "ERROR"
                         : level == logging::LevelWarn ? "WARN"
                         : level == logging::LevelInfo ? "INFO"
                                                       : "OTHER";
      std::string m(msg);
      while (!m.empty() && m.back() == '\n') m.pop_back();
      got.push_back(std::string(name) + " " + m);
    });
    run();
    logging::SetLineHandler(nullptr);
    return got;
  }
};

}  // namespace

TEST_F(CGroup, FindsTheHierarchyRoot) {
  // The wanted directory is the version 1 cpu mount cut at the comma, plus the agent's group:
  // "/cg/v1/cpu,cpuacct" gives "/cg/v1/cpu/telvar3_agent". The systemd line in the first case must
  // be passed over although it is a version 1 mount too, and a cgroup2 line alone does not count
  // as found.
  struct Case {
    const char* name;
    std::string mounts;
    std::string wantDir;  // empty: not found
  } cases[] = {
      {"systemd first",
       "tmpfs /sys/fs/cgroup tmpfs ro,nosuid 0 0\n"
       "cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n"
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n",
       "/sys/fs/cgroup/cpu/telvar3_agent"},
      {"elsewhere", "cgroup /cg/v1/cpu,cpuacct cgroup rw 0 0\n", "/cg/v1/cpu/telvar3_agent"},
      {"unified only", "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\nproc /proc proc rw 0 0\n", ""},
      {"empty table", "", ""},
  };
  for (const auto& c : cases) {
    auto path = dir.write("mounts", c.mounts);
    auto st = cg::findCGroupsMountPoint(path);
    if (c.wantDir.empty()) {
      EXPECT_EQ(st.message(), "cgroup arm is not mount") << c.name;
      // After a failed search there is no directory to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name;
    // These two getters take no argument: they report what the search just before them stored, so
    // they have to follow it within the same case.
    EXPECT_EQ(cg::CGroupDirArmCpu(), c.wantDir) << c.name;
    EXPECT_EQ(cg::CGroupDirArmCpuShare(), c.wantDir + "/cpu.shares") << c.name;
  }
  // A mount table that cannot be read is a failure as well, not an empty table.
  EXPECT_FALSE(cg::findCGroupsMountPoint((dir.path / "missing").string()).ok());
}

TEST_F(CGroup, StartSetsShareAndJoinsTheGroup) {
  // The table names "cpu,cpuacct" while the files below lie under "cpu", since the code shortens
  // the name at the comma.
  auto mounts = dir.write("mounts", "cgroup " + (dir.path / "root/cpu,cpuacct").string() + " cgroup rw 0 0\n");
  // A version 1 group has both membership files: "tasks" takes one thread, "cgroup.procs" the
  // whole process, workers included.
  dir.write("root/cpu/telvar3_agent/cpu.shares", "1024\n");
  dir.write("root/cpu/telvar3_agent/tasks", "");
  dir.write("root/cpu/telvar3_agent/cgroup.procs", "");
  cg::StartCGroup({}, mounts);
  // Exactly two seconds of pauses were asked for; on the stepping clock they take no real time.
  EXPECT_EQ(slept(), 2000);
  // The old text must be gone entirely: "110" written over the start of "1024\n" without
  // truncating would read back as "1104\n".
  EXPECT_EQ(dir.read("root/cpu/telvar3_agent/cpu.shares"), "110");
  EXPECT_EQ(dir.read("root/cpu/telvar3_agent/cgroup.procs"), std::to_string(getpid()));
  EXPECT_EQ(dir.read("root/cpu/telvar3_agent/tasks"), "");
}

TEST_F(CGroup, MissingGroupDirectoryWritesNothing) {
  auto mounts = dir.write("mounts", "cgroup " + (dir.path / "root/cpu").string() + " cgroup rw 0 0\n");
  cg::StartCGroup({}, mounts);
  // The group directory is expected to exist beforehand on version 1; the agent does not make it.
  EXPECT_FALSE(fs::exists(dir.path / "root/cpu/telvar3_agent"));
  // Only a version 2 hierarchy: logged, nothing written, the agent goes on.
  mounts = dir.write("mounts", "cgroup2 " + dir.path.string() + " cgroup2 rw 0 0\n");
  cg::StartCGroup({}, mounts);
  std::vector<std::string> entries;
  // The walk lists directories as well as files and nothing was cleaned up in between, so this
  // also shows that the first call left nothing behind.
  for (const auto& e : fs::recursive_directory_iterator(dir.path)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"mounts"});
}

TEST_F(CGroup, UnifiedHierarchyLimitsComeFromTheServiceGroup) {
  // A fake unified hierarchy: the service's own group carries the limits its unit set.
  dir.write("cg/system.slice/agent.service/cpu.weight", "11\n");
  dir.write("cg/system.slice/agent.service/cpu.max", "50000 100000\n");
  dir.write("cg/system.slice/agent.service/memory.max", "209715200\n");
  dir.write("cg/user.slice/session-4.scope/cpu.max", "max 100000\n");
  const std::string unified = "cgroup2 " + (dir.path / "cg").string() + " cgroup2 rw,nosuid 0 0\n";
  // Only the mount table and the process's group line change between cases; the tree above is
  // shared. Values come back without their line end, and a file the group lacks gives an empty
  // string, as memory.max does for the shell session. A group ending in ".service" counts as a
  // service, one ending in ".scope" does not. Any version 1 cpu mount turns the unified reading
  // off, even with a cgroup2 line beside it.
  struct Case {
    const char* name;
    std::string mounts, self;
    bool unified, service;
    std::string group, cpuMax, memoryMax;
  } cases[] = {
      {"service", unified, "0::/system.slice/agent.service\n", true, true, "/system.slice/agent.service",
       "50000 100000", "209715200"},
      {"shell session", unified, "0::/user.slice/session-4.scope\n", true, false, "/user.slice/session-4.scope",
       "max 100000", ""},
      {"root group", unified, "0::/\n", true, false, "/", "", ""},
      {"version 1 present", "cgroup /x/cpu cgroup rw 0 0\n" + unified, "0::/system.slice/agent.service\n", false,
       false, "", "", ""},
      {"no cgroup at all", "proc /proc proc rw 0 0\n", "", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto l = cg::ReadUnifiedLimits(dir.write("mounts", c.mounts), dir.write("self", c.self));
    EXPECT_EQ(l.unified, c.unified) << c.name;
    EXPECT_EQ(l.service, c.service) << c.name;
    EXPECT_EQ(l.group, c.group) << c.name;
    EXPECT_EQ(l.cpuMax, c.cpuMax) << c.name;
    EXPECT_EQ(l.memoryMax, c.memoryMax) << c.name;
  }
  // Started as a service, the agent writes nothing: the unit's limits apply. It says which, and
  // logs no ERROR: a missing version 1 hierarchy is no fault there.
  auto lines = captureLines([&] {
    cg::StartCGroup({0.5, 200}, dir.write("mounts", unified), dir.write("self", "0::/system.slice/agent.service\n"));
  });
  // The limits passed in, 0.5 CPU and 200 MiB, come to the same numbers as the unit's. The line
  // end is what tells them apart: the agent writes its values without one, so finding it still
  // there shows the file was not touched.
  EXPECT_EQ(dir.read("cg/system.slice/agent.service/cpu.max"), "50000 100000\n");
  EXPECT_FALSE(fs::exists(dir.path / "cg" / cg::kUnifiedGroup));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO [cgroup][StartCGroup] unified cgroup hierarchy: the limits of /system.slice/agent.service "
                       "apply, cpu.weight 11, cpu.max 50000 100000, memory.max 209715200"}));
  // Neither hierarchy: that one is an error.
  lines = captureLines([&] { cg::StartCGroup({}, dir.write("mounts", "proc /proc proc rw 0 0\n")); });
  // The same message that the search for the mount returns, here logged as an error because there
  // is no unified hierarchy to fall back on.
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR [cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount"});
}

// Started by hand or by another init on a unified host, the agent makes its own group beside the
// root's others and applies the configured limits there. The fixture stands in for the cgroup2
// mount: the root's controller files, and the group with the interface files the kernel would give it.
TEST_F(CGroup, OutsideAServiceTheAgentAppliesItsLimitsInItsOwnUnifiedGroup) {
  struct Case {
    const char* name;
    // Only controllers the root offers and has not yet enabled are requested: with "memory"
    // enabled already, just "+cpu" is written. The kernel would show the resulting list here,
    // while the plain file shows the request itself.
    std::string controllers, subtree;  // of the root
    // CPUs, then MiB, with 0 for no limit. The quota is the CPU count times a period of 100000:
    // 0.5 gives "50000 100000" and 2 gives "200000 100000", while 0.001 would give 100 and is
    // raised to 1000. For memory, 64 becomes 64 * 1024 * 1024 = 67108864.
    cg::Limits limits;
    bool groupMade;                    // the kernel's interface files exist in the new group
    // A value ending in a line end is the fixture's own text, left alone; one without was written
    // by the agent. "self" stands for this process's pid, known only at run time. An empty
    // wantProcs means the group was not joined, as when neither controller is available.
    std::string wantSubtree, wantWeight, wantMax, wantMemory, wantProcs;
    // Compared whole, so an extra line, a missing one or a changed order fails the case.
    std::vector<std::string> wantLines;
  } cases[] = {
      {"controllers to enable", "cpuset cpu io memory pids\n", "\n", {0.5, 200}, true, "+cpu +memory", "11",
       "50000 100000", "209715200", "self",
       {"INFO [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /telvar3_agent, "
        "cpu.weight 11, cpu.max 50000 100000, memory.max 209715200"}},
      {"controllers enabled already", "cpu memory\n", "cpu memory\n", {2, 64}, true, "cpu memory\n", "11",
       "200000 100000", "67108864", "self",
       {"INFO [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /telvar3_agent, "
        "cpu.weight 11, cpu.max 200000 100000, memory.max 67108864"}},
      {"no memory limit set: memory left alone", "cpu memory\n", "memory\n", {1.5, 0}, true, "+cpu", "11",
       "150000 100000", "max\n", "self",
       {"INFO [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /telvar3_agent, "
        "cpu.weight 11, cpu.max 150000 100000, memory.max max"}},
      {"no cpu limit set: the weight alone", "cpu\n", "cpu\n", {0, 0}, true, "cpu\n", "11", "max 100000\n",
       "max\n", "self",
       {"INFO [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /telvar3_agent, "
        "cpu.weight 11, cpu.max max, memory.max max"}},
      {"a quota below the kernel's least", "cpu\n", "cpu\n", {0.001, 0}, true, "cpu\n", "11", "1000 100000",
       "max\n", "self",
       {"INFO [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /telvar3_agent, "
        "cpu.weight 11, cpu.max 1000 100000, memory.max max"}},
      {"no cpu controller", "io memory pids\n", "\n", {0.5, 200}, true, "+memory", "100\n", "max 100000\n",
       "209715200", "self",
       {"WARN [cgroup][StartCGroup] the unified cgroup hierarchy has no cpu controller: no cpu limit applies",
        "INFO [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service: joined /telvar3_agent, "
        "cpu.weight unset, cpu.max max, memory.max 209715200"}},
      {"no controller at all", "\n", "\n", {0.5, 200}, true, "\n", "100\n", "max 100000\n", "max\n", "",
       {"WARN [cgroup][StartCGroup] the unified cgroup hierarchy has no cpu controller: no cpu limit applies",
        "WARN [cgroup][StartCGroup] the unified cgroup hierarchy has no memory controller: no memory limit applies"}},
      {"a directory that is no cgroup: nothing joined", "cpu\n", "cpu\n", {0.5, 0}, false, "cpu\n", "<missing>",
       "<missing>", "<missing>", "<missing>",
       {"ERROR [cgroup][StartCGroup] failed to apply the unified cgroup limits, open " + (dir.path / "cg").string() +
            "/telvar3_agent/cpu.weight: No such file or directory",
        "WARN [cgroup][StartCGroup] unified cgroup hierarchy and not started as a service (group "
        "/user.slice/session-4.scope): no cpu or memory limit applies"}},
  };
  for (const auto& c : cases) {
    // Each case needs a new tree. The last one relies on the group's interface files being absent,
    // and those from the case before would let its writes succeed.
    fs::remove_all(dir.path / "cg");
    dir.write("cg/cgroup.controllers", c.controllers);
    dir.write("cg/cgroup.subtree_control", c.subtree);
    dir.write("cg/user.slice/session-4.scope/cgroup.procs", "");
    // Without these files the first write, to cpu.weight, fails because it does not create the
    // file. That is how an ordinary directory is told from a real cgroup.
    if (c.groupMade) {
      dir.write("cg/telvar3_agent/cpu.weight", "100\n");
      dir.write("cg/telvar3_agent/cpu.max", "max 100000\n");
      dir.write("cg/telvar3_agent/memory.max", "max\n");
      dir.write("cg/telvar3_agent/cgroup.procs", "");
    }
    auto lines = captureLines([&] {
      cg::StartCGroup(c.limits, dir.write("mounts", "cgroup2 " + (dir.path / "cg").string() + " cgroup2 rw 0 0\n"),
                      dir.write("self", "0::/user.slice/session-4.scope\n"));
    });
    EXPECT_EQ(dir.read("cg/cgroup.subtree_control"), c.wantSubtree) << c.name;
    EXPECT_EQ(dir.read("cg/telvar3_agent/cpu.weight"), c.wantWeight) << c.name;
    EXPECT_EQ(dir.read("cg/telvar3_agent/cpu.max"), c.wantMax) << c.name;
    EXPECT_EQ(dir.read("cg/telvar3_agent/memory.max"), c.wantMemory) << c.name;
    EXPECT_EQ(dir.read("cg/telvar3_agent/cgroup.procs"), c.wantProcs == "self" ? std::to_string(getpid()) : c.wantProcs)
        << c.name;
    // The group the process was started from must not be written to; joining happens only through
    // the agent's own group.
    EXPECT_EQ(dir.read("cg/user.slice/session-4.scope/cgroup.procs"), "") << c.name;
    EXPECT_EQ(lines, c.wantLines) << c.name;
  }
}

TEST_F(CGroup, DeleteRemovesTheGroupDirectory) {
  auto mounts = dir.write("mounts", "cgroup " + (dir.path / "root/cpu").string() + " cgroup rw 0 0\n");
  fs::create_directories(dir.path / "root/cpu/telvar3_agent");
  cg::DeleteCGroupsMountPoint(mounts);
  EXPECT_FALSE(fs::exists(dir.path / "root/cpu/telvar3_agent"));
  EXPECT_TRUE(fs::exists(dir.path / "root/cpu"));
  // No expectation follows: the test passes as long as this second call neither throws nor
  // crashes.
  cg::DeleteCGroupsMountPoint(mounts);  // already gone: nothing to do
}

TEST(ReleaseVersion, FromUname) {
  // Clears any release stored earlier in the program, so the value checked below has to come from
  // the call that follows.
  cg::SetReleaseVersion("");
  cg::SetCGroupSwitch();
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(cg::ReleaseVersion(), u.release);
  // Guards the comparison above, which two empty strings would pass as well.
  EXPECT_FALSE(cg::ReleaseVersion().empty());
}

TEST(Int8ToStr, StopsAtTheFirstZeroByte) {
  // 65 bytes is the size of a utsname field on Linux. This one is filled to the end and no length
  // is passed, so the function must take the bound from the array's type; reading on to a zero
  // byte would run past it.
  char full[65];
  for (auto& c : full) c = 'a';
  EXPECT_EQ(cg::CharFieldToString(full), std::string(65, 'a'));  // no zero byte: taken whole
  // The initializer fills the rest of the array with zero bytes, which must not end up in the
  // string.
  char part[65] = "5.4.0-150-generic";
  EXPECT_EQ(cg::CharFieldToString(part), "5.4.0-150-generic");
  // A zero in the first position gives an empty string, not 65 zero bytes.
  char empty[65] = {};
  EXPECT_EQ(cg::CharFieldToString(empty), "");
}
