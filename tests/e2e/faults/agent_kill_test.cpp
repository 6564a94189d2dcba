// The agent is SIGKILLed while it spools (the transfer service refuses every batch), then started
// again with the service healthy: the spool is read back and resent.
//
// A kill can land in the middle of a batch being appended, leaving the newest file with a last
// line cut short. That one line is all that may be lost: the reader counts it as undecodable and
// resends every other sample. So that each run covers the cut, the test cuts the last line itself
// when the kill happened to land between two writes: a killed write leaves exactly such a prefix.
#include <signal.h>
#include <unistd.h>

#include "fixture.h"

namespace faults {
namespace {

// Truncates the newest spool file in the middle of its last line; the key of that line.
std::string cutLastLine(const fs::path& spool) {
  auto files = testsupport::SpoolFiles(spool);
  if (files.empty()) return "";
  // Only the newest file can be written to.
  const fs::path f = files.back();
  std::string all = Slurp(f);
  if (all.size() < 2 || all.back() != '\n') return "";
  const size_t start = all.rfind('\n', all.size() - 2) == std::string::npos ? 0 : all.rfind('\n', all.size() - 2) + 1;
  Json m = Json::parse(all.substr(start, all.size() - 1 - start), nullptr, false);
  if (m.is_discarded()) return "";
  const size_t keep = start + (all.size() - 1 - start) / 2;
  if (::truncate(f.c_str(), static_cast<off_t>(keep)) != 0) return "";
  return testsupport::SampleKey(m);
}

TEST_F(AgentFaults, AgentKilledWhileSpoolingResendsAllButOneCutLine) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto sink = startSink(zk.ConnectString(), "sink", "127.0.0.1:0", "fail");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());

  auto cfg = config(zk.ConnectString());
  // Batches spooled within ten seconds share a file, so the resend after the restart reads a file
  // or two, each paced by a pause of up to half a minute.
  cfg.splittime = 10;
  auto agent = startAgent(cfg);
  ASSERT_TRUE(agent->Started());

  // A failed batch goes to the spool after three attempts with pauses of up to 4 and 29 s.
  ASSERT_TRUE(Eventually([&] { return testsupport::ReadSpool(cfg.spool).Samples() >= 50; }, 120s, 20ms))
      << report({sink.get()});
  agent->Kill();

  auto before = testsupport::ReadSpool(cfg.spool);
  ASSERT_LE(before.tornTails, 1u) << "more than one spool file ends in a cut line";
  ASSERT_EQ(before.undecodable, 0u) << "a complete spool line does not decode";
  std::string cutKey;
  if (before.tornTails == 0) {
    cutKey = cutLastLine(cfg.spool);
    ASSERT_FALSE(cutKey.empty());
    before = testsupport::ReadSpool(cfg.spool);
    ASSERT_EQ(before.tornTails, 1u);
  }
  std::printf("spool after the kill: %zu files, %zu samples, cut line: %s\n",
              testsupport::SpoolFiles(cfg.spool).size(), before.Samples(), cutKey.empty() ? "from the kill" : "made");

  ASSERT_TRUE(sink->SetMode("ok")) << Slurp(sink->Err());
  const size_t from = sink->OutSize();
  auto again = startAgent(cfg, "agent2");
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({sink.get()});

  std::set<std::string> missing;
  // A file is resendable once older than the split time; each resent file is followed by a pause
  // of up to 33 s before the next one.
  const bool drained = Eventually(
      [&] {
        auto got = testsupport::UploadedKeys(sink->Out(), from);
        missing.clear();
        for (auto& [k, n] : before.keys) {
          if (!got.count(k)) missing.insert(k);
        }
        return missing.empty() && testsupport::SpoolFiles(cfg.spool).empty();
      },
      180s);
  EXPECT_TRUE(drained) << missing.size() << " of " << before.keys.size() << " spooled samples not resent, e.g. "
                       << (missing.empty() ? "" : *missing.begin()) << "; "
                       << testsupport::SpoolFiles(cfg.spool).size() << " spool files left\n"
                       << report({sink.get()});
  EXPECT_EQ(StatsCounter(cfg.httpPort, "data", "telvar3.fill.point.unmarshall.failed.nums"), 1)
      << "the cut line, and only it, is undecodable\n" << report({sink.get()});
  expectCleanStop(*again, "agent2");
}

}  // namespace
}  // namespace faults
