// The spool directory sits on a full file system: spooling fails, the agent says so in its log and
// goes on running and answering; once space is freed, spooling works again.
//
// The file system is a small tmpfs. It is mounted in a mount namespace of the agent's own (made
// between fork and exec), so nothing outside sees it and it goes away with the agent; the test
// reaches it through /proc/PID/root. Where no namespace can be made, a plain mount is tried.
#include <fcntl.h>
#include <sched.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "fixture.h"

namespace faults {
namespace {

constexpr const char* kTmpfsOptions = "size=512k";

// Private mount namespace with a tmpfs on `dir`; 0 on success (runs between fork and exec).
int mountPrivateTmpfs(const char* dir) {
  if (::unshare(CLONE_NEWNS) != 0) return 90;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
  if (::mount("tmpfs", dir, "tmpfs", 0, kTmpfsOptions) != 0) return 92;
  return 0;
}

bool namespaceWorks(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(mountPrivateTmpfs(dir.c_str()));
  int st = 0;
  return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Whether `dir` is on the small tmpfs of this test (and not, say, the disk of the machine).
bool onSmallTmpfs(const fs::path& dir) {
  struct statfs st;
  if (::statfs(dir.c_str(), &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC && static_cast<uint64_t>(st.f_blocks) * st.f_bsize <= (1u << 20);
}

// Fills the file system of `file` until a write fails with ENOSPC; false when it fails otherwise.
bool fill(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::string block(4096, 'x');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    const int e = errno;
    ::close(fd);
    return n < 0 && e == ENOSPC;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST_F(AgentFaults, SpoolOnFullDiskLogsKeepsRunningAndRecovers) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  const std::string disk = dir.sub("disk");
  fs::create_directories(disk);

  bool privateNs = namespaceWorks(disk);
  bool plainMount = false;
  if (!privateNs) {
    plainMount = ::mount("tmpfs", disk.c_str(), "tmpfs", 0, kTmpfsOptions) == 0;
    if (!plainMount) GTEST_SKIP() << "neither a mount namespace nor a tmpfs mount is possible here";
  }
  struct Unmount {
    bool on;
    std::string path;
    ~Unmount() {
      if (on) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{plainMount, disk};

  auto sink = startSink(zk.ConnectString(), "sink", "127.0.0.1:0", "fail");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());

  auto cfg = config(zk.ConnectString());
  cfg.spool = disk + "/spool";
  Child::Options opts;
  if (privateNs) opts.beforeExec = [d = disk] { return mountPrivateTmpfs(d.c_str()); };
  auto agent = startAgent(cfg, "agent", opts);
  ASSERT_TRUE(agent->Started());
  // The tmpfs as the agent sees it.
  const fs::path view = privateNs ? fs::path("/proc/" + std::to_string(agent->Pid()) + "/root" + disk) : fs::path(disk);
  // The mount is made between fork and exec: wait for it before filling anything.
  ASSERT_TRUE(Eventually([&] { return onSmallTmpfs(view); }, 10s, 20ms)) << "no tmpfs at " << view;
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({sink.get()});
  ASSERT_TRUE(fill(view / "filler")) << "could not fill the tmpfs";

  {
    SCOPED_TRACE("spooling on the full disk");
    // A batch is spooled after three failed attempts, with pauses of up to 4 and 29 s between them.
    std::string logs;
    ASSERT_TRUE(Eventually(
        [&] {
          logs = lower(testsupport::AllLogs(cfg.logdir));
          return logs.find("no space left on device") != std::string::npos;
        },
        120s))
        << report({sink.get()});
    EXPECT_TRUE(logs.find("[cache][storethroughbuff]") != std::string::npos ||
                logs.find("[cache][getdatafilename]") != std::string::npos)
        << "the failure is not logged by the spool writer\n" << report({sink.get()});
    ASSERT_TRUE(agent->Running()) << report({sink.get()});
    for (const char* path : {"/api/version", "/api/stats"}) {
      EXPECT_EQ(Call(cfg.httpPort, "GET", path).status, 200) << path;
    }
    Sample s{"fault.disk", "", 1700000000, 1};
    // The push route still answers (the sink refuses it, so 400).
    EXPECT_EQ(Call(cfg.httpPort, "POST", "/api/update", PushBody({s}, "127.0.0.1")).status, 400);
  }

  {
    SCOPED_TRACE("space freed");
    const auto before = testsupport::ReadSpool(view / "spool");
    const size_t spooledBefore = before.Samples();
    fs::remove(view / "filler");
    testsupport::SpoolContent now;
    EXPECT_TRUE(Eventually(
        [&] {
          now = testsupport::ReadSpool(view / "spool");
          return now.Samples() > spooledBefore && now.tornTails == 0;
        },
        120s))
        << "nothing spooled after space came back\n" << report({sink.get()});
    // A write that ran out of space part way leaves its line cut; that line, and nothing written
    // later, may not decode.
    EXPECT_LE(now.undecodable, before.undecodable + before.tornTails)
        << "a spool line written after space came back does not decode";
    std::printf("spooled after space came back: %zu samples (%zu before)\n", now.Samples(), spooledBefore);
  }

  expectCleanStop(*agent);
}

}  // namespace
}  // namespace faults
