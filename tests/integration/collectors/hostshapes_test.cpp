// The command collectors on host shapes seen in fleets: a comma-decimal locale, and busybox's top
// and ps first on PATH. Real commands, run the way the collectors run them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "agent/collectors/hoststats.h"
#include "agent/collectors/process.h"
#include "agent/host/cmdrun.h"
#include "agent/host/shell.h"
#include "log/logger.h"
#include "support/env_scope.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

using namespace agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The agent's log lines of one test, WARN and above.
class LogLines {
 public:
  LogLines() {
    logging::SetLineHandler([this](int level, std::string_view msg) {
      if (level < logging::LevelWarn) return;
      std::lock_guard lk(mu_);
      lines_.emplace_back(msg);
    });
  }
  ~LogLines() { logging::SetLineHandler({}); }
  std::vector<std::string> Containing(const std::string& part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A CPU kept busy so that top has a row with a non-zero %CPU.
host::Child busyLoop() { return host::StartCommand({"sh", "-c", "while :; do :; done"}); }

}  // namespace

// A host whose locale prints decimal commas (LANG/LC_ALL=de_DE.UTF-8): top's children must still
// be read. The locale is compiled into a private directory (LOCPATH), so the host's own stays as
// it is.
TEST(HostShapes, TopUnderACommaDecimalLocale) {
  if (!fs::exists("/usr/share/i18n/locales/de_DE")) GTEST_SKIP() << "locale sources missing (package locales)";
  testsupport::ScratchDir loc;
  auto made = host::RunCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", loc.sub("de_DE.UTF-8")}, 60s, 1);
  ASSERT_TRUE(made.status.ok() && fs::exists(loc.sub("de_DE.UTF-8"))) << made.status.message();
  testsupport::EnvScope env({{"LOCPATH", loc.path().c_str()},
                             {"LANG", "de_DE.UTF-8"},
                             {"LC_ALL", "de_DE.UTF-8"},
                             {"LANGUAGE", "de"}});
  auto busy = busyLoop();

  // The shape is real: in this environment top writes decimal commas (and, where its translations
  // are installed, German column names).
  host::StartOptions inherit;
  inherit.replaceEnv = true;
  for (char** e = environ; *e; ++e) inherit.env.emplace_back(*e);
  auto german = host::RunCommand({"top", "-bn1"}, 10s, 2, inherit);
  ASSERT_TRUE(german.status.ok()) << german.status.message();
  ASSERT_TRUE(std::regex_search(german.out, std::regex("[0-9],[0-9]"))) << german.out.substr(0, 800);

  LogLines log;
  std::vector<host::TopUsage> rows;
  ASSERT_TRUE(host::Top(rows).ok());
  ASSERT_FALSE(rows.empty());
  // Sorted by CPU, and with the busy loop running the first row has a share: "55,6" read as 55.6,
  // not refused (on a loaded machine the loop itself need not make the first five).
  EXPECT_GT(rows[0].Cpu, 0);
  auto top = collectors::Top();
  EXPECT_FALSE(top.empty());
  EXPECT_EQ(top.size() % 3, 0u);
  EXPECT_TRUE(log.Containing("[sys][top]").empty()) << log.Containing("[sys][top]")[0];
  EXPECT_TRUE(log.Containing("[sys][Top]").empty()) << log.Containing("[sys][Top]")[0];
}

// busybox's top and ps first on PATH (appliances, small images). Its top has no %MEM: nothing is
// sent and that is said once, not one error per row and pass. Its ps has the PID column first: the
// watched processes are still found.
TEST(HostShapes, BusyboxFirstOnPath) {
  if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "/bin/busybox missing (package busybox)";
  testsupport::ScratchDir bin;
  fs::create_symlink("/bin/busybox", bin.sub("top"));
  fs::create_symlink("/bin/busybox", bin.sub("ps"));
  const std::string watched = "shapes-watched-" + std::to_string(::getpid());
  fs::create_symlink("/bin/sleep", bin.sub(watched));
  std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  testsupport::EnvScope env({{"PATH", path.c_str()}});
  auto busy = busyLoop();
  auto sleeper = host::StartCommand({bin.sub(watched), "60"});

  LogLines log;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<host::TopUsage> rows;
    EXPECT_TRUE(host::Top(rows).ok());
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(collectors::Top().empty());
  }
  auto said = log.Containing("[sys][Top]");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "[sys][Top] cannot read the columns of top -bn1 (no %MEM column), top processes are not sent");
  EXPECT_TRUE(log.Containing("ParseFloat").empty());

  // The process list the watched-process sampler reads comes from busybox's ps here.
  std::vector<int32_t> pids;
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto ps = host::getCmdOutBytes(std::vector<std::string>{"ps", "aux"});
    if (!ps.err.ok() || ps.out.rfind("PID", 0) != 0) return false;  // busybox's header starts with PID
    pids = collectors::psPidsForName(ps.out, watched);
    return !pids.empty();
  }, 5s));
  EXPECT_EQ(pids, (std::vector<int32_t>{static_cast<int32_t>(sleeper.Pid())}));
  EXPECT_TRUE(log.Containing("strconv.Atoi").empty());
}
