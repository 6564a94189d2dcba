#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "agent/sample/metric_json.h"
#include "common/scheduler.h"
#include "fixture.h"

using namespace std::chrono_literals;
using agent::delivery::Destination;
using agent::delivery::Spool;
using testsupport::ConfigScope;
using deliverytest::FakeTransfer;
using deliverytest::sampleNamed;
using deliverytest::spoolFiles;
using deliverytest::spoolLines;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

constexpr int64_t kStart = 1700000000;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(SteppingClock::Mode mode = SteppingClock::Auto) {
    main_.reset();
    gray_.reset();
    cfg_.reset();
    cfg_ = std::make_unique<ConfigScope>([&](agent::config::GlobalConfig& g) {
      g.Resender.Enabled = true;
      g.Resender.Splittime = 60;
      g.Resender.Retentiontime = 3600;
      g.Resender.Datadir = dir();
      g.Resender.Datadirgray = grayDir();
    });
    deliverytest::resetRetryCounters();
    agent::delivery::UnmarshalFailedNum = 0;
    clock_ = std::make_unique<SteppingClock>(kStart, mode);
    files_ = std::make_unique<agent::delivery::FileStateTable>(clock_.get());
    main_ = std::make_unique<Destination>(deliverytest::mainSettings(transfer_),
                                          Destination::Options{clock_.get(), files_.get()});
    gray_ = std::make_unique<Destination>(deliverytest::graySettings(transfer_),
                                          Destination::Options{clock_.get(), files_.get()});
  }
  void TearDown() override {
    main_.reset();
    gray_.reset();
    deliverytest::resetRetryCounters();
  }
  Spool& mainSpool() { return main_->spool(); }
  Spool& graySpool() { return gray_->spool(); }
  std::string dir() { return tmp_.sub("spool"); }
  std::string grayDir() { return tmp_.sub("spoolgray"); }
  agent::sample::MetricList batch(int n, const std::string& prefix = "m") {
    agent::sample::MetricList out;
    for (int i = 0; i < n; ++i) out.push_back(sampleNamed(prefix + std::to_string(i), i + 1));
    return out;
  }
  // Writes a spool file of `n` encoded samples named by `stamp`.
  std::string writeFile(const std::string& d, int64_t stamp, int n, const std::string& prefix = "m") {
    std::filesystem::create_directories(d);
    std::string path = d + "/" + std::to_string(stamp);
    std::ofstream f(path, std::ios::app);
    for (auto& m : batch(n, prefix)) {
      std::string line;
      agent::sample::AppendMetricLine(line, m);
      f << line << "\n";
    }
    return path;
  }

  ScratchDir tmp_;
  FakeTransfer transfer_;
  std::unique_ptr<ConfigScope> cfg_;
  std::unique_ptr<SteppingClock> clock_;
  std::unique_ptr<agent::delivery::FileStateTable> files_;
  std::unique_ptr<Destination> main_, gray_;
};

TEST_F(SpoolTest, FilesNamedByCreationSecondAndSplitBySplittime) {
  mainSpool().startToStore(batch(2));  // 10:00:00
  clock_->Set(kStart + 50);
  mainSpool().startToStore(batch(1));  // 10:00:50, same file
  clock_->Set(kStart + 65);
  mainSpool().startToStore(batch(3));  // 10:01:05, a new file
  auto files = spoolFiles(dir());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[std::to_string(kStart)].size(), 3u);
  EXPECT_EQ(files[std::to_string(kStart + 65)].size(), 3u);
  EXPECT_EQ(mainSpool().storeTimeStamp(), kStart + 65);

  // Resendable once older than the split time, and not while being written.
  EXPECT_EQ(mainSpool().getFileNameArr(kStart + 60), std::vector<int64_t>{});
  EXPECT_EQ(mainSpool().getFileNameArr(kStart + 61), std::vector<int64_t>{kStart});
  files_->ModifyFileState(dir() + "/" + std::to_string(kStart), agent::delivery::Lock);
  EXPECT_EQ(mainSpool().getFileNameArr(kStart + 61), std::vector<int64_t>{});
  EXPECT_EQ(graySpool().getFileNameArr(kStart + 61), std::vector<int64_t>{}) << "another directory";
  files_->ModifyFileState(dir() + "/" + std::to_string(kStart), agent::delivery::UnLock);
  EXPECT_EQ(mainSpool().getFileNameArr(kStart + 126), (std::vector<int64_t>{kStart, kStart + 65}));
}

// The current file takes batches while it is at most the split time old, judged by the writer's
// stamp and, after a restart, by the newest file in the directory; a second later a new file starts.
TEST_F(SpoolTest, SplitTimeBoundaryHasTwoSides) {
  struct Case {
    const char* name;
    bool restarted;  // the first file was left by an earlier run
    int64_t elapsed;
    bool sameFile;
  } cases[] = {
      {"by the stamp, exactly the split time", false, 60, true},
      {"by the stamp, a second past it", false, 61, false},
      {"after a restart, exactly the split time", true, 60, true},
      {"after a restart, a second past it", true, 61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    start();
    if (c.restarted) {
      writeFile(dir(), kStart, 1);
    } else {
      mainSpool().startToStore(batch(1));
    }
    clock_->Set(kStart + c.elapsed);
    mainSpool().startToStore(batch(2));
    std::map<std::string, size_t> sizes;
    for (const auto& [name, lines] : spoolFiles(dir())) sizes[name] = lines.size();
    if (c.sameFile) {
      EXPECT_EQ(sizes, (std::map<std::string, size_t>{{std::to_string(kStart), 3}}));
    } else {
      EXPECT_EQ(sizes, (std::map<std::string, size_t>{{std::to_string(kStart), 1}, {std::to_string(kStart + c.elapsed), 2}}));
    }
  }
}

// Spool files are not writable by group or others whatever the umask; a symbolic link planted under
// a spool file's name is neither written nor read through.
TEST_F(SpoolTest, FilesAreOwnerWritableAndLinksAreNotFollowed) {
  mode_t old = umask(0);
  mainSpool().startToStore(batch(2));
  umask(old);
  auto files = spoolFiles(dir());
  ASSERT_EQ(files.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((dir() + "/" + files.begin()->first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string victim = tmp_.sub("victim");
  { std::ofstream(victim) << "precious\n"; }
  const std::string link = dir() + "/" + std::to_string(kStart - 30);
  std::filesystem::create_symlink(victim, link);
  mainSpool().StoreThroughBuff(link, batch(1));
  EXPECT_EQ(common::ReadFile(victim).value_or(""), "precious\n");
  EXPECT_EQ(transfer_.mainCalls(), 0u);
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "the spool directory";
}

// What the agent did not write is never read, and makes way for the files behind it: a symbolic
// link, a FIFO (which would block a reader forever), a second name of a file kept elsewhere.
TEST_F(SpoolTest, ForeignEntriesAreNeverReadAndAreTakenAway) {
  const std::string victim = tmp_.sub("victim");
  { std::ofstream(victim) << "precious\n"; }
  writeFile(dir(), kStart - 400, 2, "old");
  struct Case {
    const char* kind;
    int64_t stamp;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"symbolic link", kStart - 300, [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }},
      {"FIFO", kStart - 200, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"hard link", kStart - 100, [&](const std::string& p) { std::filesystem::create_hard_link(victim, p); }},
  };
  for (const auto& c : cases) c.make(dir() + "/" + std::to_string(c.stamp));
  mainSpool().scanOnce();
  for (const auto& c : cases) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir() + "/" + std::to_string(c.stamp))))
        << c.kind;
  }
  EXPECT_EQ(common::ReadFile(victim).value_or(""), "precious\n");
  ASSERT_EQ(transfer_.main.size(), 1u) << "only the agent's own file is sent";
  EXPECT_EQ(transfer_.main[0].metrics, (std::vector<std::string>{"old0", "old1"}));
}

TEST_F(SpoolTest, ALineOverTheLimitIsSkippedAndTheRestSent) {
  std::string path = writeFile(dir(), kStart - 100, 1, "before");
  {
    agent::sample::MetricValue big = sampleNamed("big", 1);
    big.set_tags(std::string(Spool::kMaxLine, 't'));
    std::string line;
    agent::sample::AppendMetricLine(line, big);
    std::ofstream(path, std::ios::app) << line << "\n";
  }
  writeFile(dir(), kStart - 100, 1, "after");
  ASSERT_TRUE(mainSpool().ReadThroughBuff(path));
  EXPECT_EQ(agent::delivery::UnmarshalFailedNum.load(), 1);
  ASSERT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.main[0].metrics, (std::vector<std::string>{"before0", "after0"}));
}

TEST_F(SpoolTest, ExactLineBytes) {
  agent::sample::MetricValue m = sampleNamed("a<b", 1e-7);
  m.set_endpoint("10.0.0.1");
  m.set_timestamp(kStart);
  m.set_frequency(60);
  agent::sample::MetricValue nan = sampleNamed("bad", std::nan(""));
  std::filesystem::create_directories(dir());
  mainSpool().StoreThroughBuff(dir() + "/" + std::to_string(kStart), {m, nan});
  auto text = common::ReadFile(dir() + "/" + std::to_string(kStart));
  EXPECT_EQ(text.value_or(""),
            "{\"Metric\":\"a\\u003cb\",\"Endpoint\":\"10.0.0.1\",\"Value\":1e-7,\"Timestamp\":1700000000,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n\n");
}

TEST_F(SpoolTest, WriterContinuesNewestYoungFileAfterRestart) {
  writeFile(dir(), kStart - 30, 1);
  writeFile(dir(), kStart - 200, 1);
  mainSpool().startToStore(batch(2));
  EXPECT_EQ(spoolFiles(dir())[std::to_string(kStart - 30)].size(), 3u);
  EXPECT_EQ(mainSpool().storeTimeStamp(), 0) << "continuing a file does not move the stamp";
}

TEST_F(SpoolTest, DirectoryWithOnlyForeignEntriesGetsARealFile) {
  std::filesystem::create_directories(dir());
  std::ofstream(dir() + "/README") << "not a spool file\n";
  mainSpool().startToStore(batch(2));
  auto files = spoolFiles(dir());
  EXPECT_EQ(files.count("0"), 0u);
  ASSERT_EQ(files.count(std::to_string(kStart)), 1u);
  EXPECT_EQ(files[std::to_string(kStart)].size(), 2u);

  // The batch survives the resender's scans and is delivered once resendable.
  clock_->Set(kStart + 61);
  mainSpool().scanOnce();
  EXPECT_EQ(transfer_.mainSizes(), std::vector<size_t>{2});
  EXPECT_TRUE(std::filesystem::exists(dir() + "/README")) << "foreign entries are never deleted";
}

TEST_F(SpoolTest, UncreatableDirectoryLosesNothingLater) {
  // A file where the directory should be: nothing can be written now, and no "0" name is remembered.
  std::filesystem::create_directories(tmp_.path());
  std::ofstream(dir()) << "";
  mainSpool().startToStore(batch(1));
  std::filesystem::remove(dir());
  clock_->Set(kStart + 10);
  mainSpool().startToStore(batch(2));
  auto files = spoolFiles(dir());
  EXPECT_EQ(files.count("0"), 0u);
  EXPECT_EQ(spoolLines(dir()), 2u);
}

TEST_F(SpoolTest, ScanDeletesExpiredAndSkipsForeignEntries) {
  writeFile(dir(), kStart - 3601, 5);  // older than the retention
  writeFile(dir(), kStart - 3600, 1);  // exactly the retention: kept
  writeFile(dir(), kStart - 100, 1);
  std::ofstream(dir() + "/README") << "x";
  EXPECT_EQ(mainSpool().getFileNameArr(kStart), (std::vector<int64_t>{kStart - 3600, kStart - 100}));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/" + std::to_string(kStart - 3601)));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/README"));
  ConfigScope missing([&](agent::config::GlobalConfig& g) { g.Resender.Datadirgray = tmp_.sub("missing"); });
  EXPECT_EQ(graySpool().getFileNameArr(kStart), std::vector<int64_t>{});
}

TEST_F(SpoolTest, LargeFileResentInChunksThenDeleted) {
  testsupport::FixedRandom random;  // every pause its longest
  std::string path = writeFile(dir(), kStart - 100, 2500);
  ASSERT_TRUE(mainSpool().ReadThroughBuff(path));
  EXPECT_EQ(transfer_.mainSizes(), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(transfer_.main[0].metrics.front(), "m0");
  EXPECT_EQ(transfer_.main[2].metrics.back(), "m2499");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Pauses of 0-32 s after each full chunk, and of 0-32 s then 0-999 ms after the file.
  EXPECT_EQ(random.Ranges(), (std::vector<int64_t>{33, 33, 33, 1000}));
  EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::milliseconds>{32s, 32s, 32s, 999ms}));
}

TEST_F(SpoolTest, InvalidLinesCountedAndSkipped) {
  std::string path = writeFile(dir(), kStart - 100, 3);
  {
    std::ofstream f(path, std::ios::app);
    f << "garbage\n\n{\"Metric\":5}\n";
  }
  writeFile(dir(), kStart - 100, 2, "tail");
  ASSERT_TRUE(mainSpool().ReadThroughBuff(path));
  EXPECT_EQ(agent::delivery::UnmarshalFailedNum.load(), 3);
  ASSERT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.main[0].metrics, (std::vector<std::string>{"m0", "m1", "m2", "tail0", "tail1"}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SpoolTest, AppendAfterCutLineKeepsNewSamplesWhole) {
  // A writer killed mid-batch (or a write that ran out of space) leaves the file's last line cut
  // short. The next batch appended to that file, e.g. by the restarted agent within the split
  // time, starts on a line of its own: only the cut line is lost.
  const std::string path = writeFile(dir(), kStart - 5, 1, "old");
  {
    std::ofstream f(path, std::ios::app);
    f << R"({"Metric":"cut","Endpoint":"10.0.)";
  }
  mainSpool().startToStore(batch(2, "new"));
  auto files = spoolFiles(dir());
  ASSERT_EQ(files.size(), 1u) << "the young file is continued";

  clock_->Set(kStart + 61);
  ASSERT_TRUE(mainSpool().ReadThroughBuff(path));
  EXPECT_EQ(agent::delivery::UnmarshalFailedNum.load(), 1);
  ASSERT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.main[0].metrics, (std::vector<std::string>{"old0", "new0", "new1"}));
}

TEST_F(SpoolTest, ScanResendsNewestFirstAndStopsAtFirstFailure) {
  writeFile(dir(), kStart - 300, 1, "old");
  writeFile(dir(), kStart - 200, 1, "mid");
  writeFile(dir(), kStart - 100, 1, "new");
  mainSpool().scanOnce();
  ASSERT_EQ(transfer_.main.size(), 3u);
  EXPECT_EQ(transfer_.main[0].metrics[0], "new0");
  EXPECT_EQ(transfer_.main[1].metrics[0], "mid0");
  EXPECT_EQ(transfer_.main[2].metrics[0], "old0");
  EXPECT_EQ(mainSpool().LatestFileName(), kStart - 100);
  EXPECT_TRUE(spoolFiles(dir()).empty());

  // An entry that can be neither read nor taken away (here a directory) ends the scan: the older
  // file waits for the next one, and both stay.
  writeFile(dir(), kStart - 300, 1, "old");
  std::filesystem::create_directory(dir() + "/" + std::to_string(kStart - 200));
  writeFile(dir(), kStart - 100, 1, "new");
  transfer_.main.clear();
  mainSpool().scanOnce();
  ASSERT_EQ(transfer_.main.size(), 1u);
  EXPECT_EQ(transfer_.main[0].metrics[0], "new0");
  EXPECT_TRUE(std::filesystem::exists(dir() + "/" + std::to_string(kStart - 300))) << "not tried after the failure";
  EXPECT_TRUE(std::filesystem::is_directory(dir() + "/" + std::to_string(kStart - 200)));
}

TEST_F(SpoolTest, NewerFilePreemptsChunkThatKeepsFailing) {
  std::string older = writeFile(dir(), kStart - 300, 1500, "old");
  transfer_.mainOk = [&](size_t call, int) {
    // The first chunk goes through; the second keeps failing until newer data shows up.
    if (call == 0) return true;
    if (call == 12) writeFile(dir(), kStart - 100, 2, "new");
    return false;
  };
  clock_->Set(kStart);
  mainSpool().scanOnce();
  EXPECT_TRUE(std::filesystem::exists(older)) << "an abandoned file is kept";
  EXPECT_GE(transfer_.mainCalls(), 13u);
  size_t before = transfer_.mainCalls();

  transfer_.mainOk = [](size_t, int) { return true; };
  mainSpool().scanOnce();
  ASSERT_EQ(transfer_.mainCalls(), before + 2);
  EXPECT_EQ(transfer_.main[before].metrics[0], "new0") << "the newer file goes first";
  EXPECT_EQ(transfer_.main[before + 1].size, 500u) << "the older file goes on after its delivered chunk";
  EXPECT_EQ(transfer_.main[before + 1].metrics[0], "old1000");
  EXPECT_TRUE(spoolFiles(dir()).empty());
}

// Each spool directory goes back to its own service only, whichever of the two fails for a while;
// resend attempts count as retries of that service and leave the back-off counters alone. The gray
// directory's name does not matter.
TEST_F(SpoolTest, EachDirectoryIsResentToItsOwnService) {
  struct Case {
    const char* name;
    bool mainFails;
  } cases[] = {{"gray fails while main works", false}, {"main fails while gray works", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ConfigScope canary([&](agent::config::GlobalConfig& g) { g.Resender.Datadirgray = tmp_.sub("canary"); });
    transfer_.main.clear();
    transfer_.gray.clear();
    // The failing service refuses its first five calls, then takes the rest.
    transfer_.mainOk = [&](size_t call, int) { return !c.mainFails || call >= 5; };
    transfer_.grayOk = [&](size_t call) { return c.mainFails || call >= 5; };
    writeFile(dir(), kStart - 100, 3, "main");
    writeFile(tmp_.sub("canary"), kStart - 100, 2, "gray");
    mainSpool().scanOnce();
    graySpool().scanOnce();
    for (const auto& call : transfer_.main)
      for (const auto& m : call.metrics) EXPECT_EQ(m.rfind("main", 0), 0u) << m;
    for (const auto& call : transfer_.gray)
      for (const auto& m : call.metrics) EXPECT_EQ(m.rfind("gray", 0), 0u) << m;
    EXPECT_EQ(transfer_.main.back().metrics, (std::vector<std::string>{"main0", "main1", "main2"}));
    EXPECT_EQ(transfer_.gray.back().metrics, (std::vector<std::string>{"gray0", "gray1"}));
    EXPECT_TRUE(spoolFiles(dir()).empty());
    EXPECT_TRUE(spoolFiles(tmp_.sub("canary")).empty());
    EXPECT_EQ(agent::rpc::TransferRetryNum.load() > 0, c.mainFails);
    EXPECT_EQ(agent::rpc::TransferGrayRetryNum.load() > 0, !c.mainFails);
    EXPECT_EQ(main_->Failures() + gray_->Failures(), 0) << "resends leave the back-off counters alone";
  }
}

TEST_F(SpoolTest, ResenderTaskScansEverySecond) {
  start(SteppingClock::Manual);
  common::Scheduler::Options o;
  o.clock = clock_.get();
  common::Scheduler sched(o);
  struct StopFirst {  // the resenders end before their scheduler
    Spool* s;
    ~StopFirst() { s->Stop(); }
  } stopFirst{&graySpool()};
  graySpool().StartResendTimers(sched);
  ASSERT_TRUE(clock_->WaitSleepers(1));
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->Settle(sched));
  EXPECT_EQ(transfer_.grayCalls(), 0u) << "nothing to resend yet";

  writeFile(grayDir(), kStart - 100, 3);
  ASSERT_TRUE(clock_->WaitSleepers(1));
  clock_->Advance(1s);
  ASSERT_TRUE(testsupport::Eventually([&] { return transfer_.grayCalls() == 1; }));
  EXPECT_EQ(transfer_.mainCalls(), 0u);
  ASSERT_TRUE(testsupport::Eventually([&] { return spoolFiles(grayDir()).empty(); }));
  graySpool().Stop();  // cuts the pause after the file short
}

// ---- the size limit (resend.maxsize)

constexpr int64_t kKiB = 1024;

class SpoolLimitTest : public SpoolTest {
 protected:
  // A spool file of at least `bytes` bytes, named by `stamp`; returns its number of lines.
  int64_t fill(const std::string& d, int64_t stamp, int64_t bytes) {
    std::filesystem::create_directories(d);
    std::string text;
    int64_t lines = 0;
    while (static_cast<int64_t>(text.size()) < bytes) {
      agent::sample::AppendMetricLine(text, sampleNamed("fill." + std::to_string(stamp) + "." + std::to_string(lines)));
      text.push_back('\n');
      ++lines;
    }
    std::ofstream(d + "/" + std::to_string(stamp)) << text;
    return lines;
  }
  std::set<std::string> names(const std::string& d) {
    std::set<std::string> out;
    for (auto& [name, lines] : spoolFiles(d)) out.insert(name);
    return out;
  }
  static std::string at(int64_t offset) { return std::to_string(kStart + offset); }
  // Scopes end in reverse order of their start: the limit's before the fixture's configuration.
  void setMaxsize(int64_t mib) {
    limit_.reset();
    limit_ = std::make_unique<ConfigScope>([&](agent::config::GlobalConfig& g) { g.Resender.Maxsize = mib; });
  }
  std::unique_ptr<ConfigScope> limit_;
};

TEST_F(SpoolLimitTest, OldestFilesGoFirstUntilTheBatchFits) {
  struct File {
    int64_t offset;  // name: kStart + offset (older than the split time unless within 60 s)
    int64_t kib;
  };
  struct Case {
    const char* name;
    int64_t maxsize;
    std::vector<File> files;
    std::vector<int64_t> removed;  // offsets expected gone
    bool gray = false;             // the files and the batch are in the gray directory
  } cases[] = {
      {"one old file makes room", 1, {{-300, 400}, {-200, 400}, {-100, 400}}, {-300}},
      {"as many as needed, oldest first", 1, {{-300, 400}, {-200, 400}, {-100, 400}, {-90, 400}}, {-300, -200}},
      {"within the limit nothing goes", 2, {{-300, 400}, {-200, 400}, {-100, 400}}, {}},
      {"0 is no limit", 0, {{-300, 400}, {-200, 400}, {-100, 400}}, {}},
      {"below 0 is no limit", -1, {{-300, 400}, {-200, 400}, {-100, 400}}, {}},
      // The writer continues the young file (-30): older files go before it.
      {"the file being written goes last", 1, {{-300, 400}, {-30, 900}}, {-300}},
      {"the file being written goes when it alone is too big", 1, {{-30, 1100}}, {-30}},
      {"the gray directory has a limit of its own", 1, {{-300, 400}, {-200, 400}, {-100, 400}}, {-300}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::remove_all(grayDir());
    limit_.reset();
    start();
    setMaxsize(c.maxsize);
    agent::delivery::SpoolOverflowDroppedNum = 0;
    const std::string target = c.gray ? grayDir() : dir();
    // The other directory is full as well and must not be touched.
    const std::string other = c.gray ? dir() : grayDir();
    for (int64_t off : {-300, -200, -100}) fill(other, kStart + off, 400 * kKiB);
    std::map<int64_t, int64_t> lines;
    for (const auto& f : c.files) lines[f.offset] = fill(target, kStart + f.offset, f.kib * kKiB);

    (c.gray ? graySpool() : mainSpool()).startToStore(batch(10, "new"));

    std::set<std::string> want;
    int64_t dropped = 0;
    for (const auto& f : c.files) {
      bool gone = std::find(c.removed.begin(), c.removed.end(), f.offset) != c.removed.end();
      if (gone) dropped += lines[f.offset];
      if (!gone || f.offset > -60) want.insert(at(f.offset));  // the young file is written again
    }
    // Without a young file the batch starts a new one named by this second.
    if (std::none_of(c.files.begin(), c.files.end(), [](const File& f) { return f.offset > -60; }))
      want.insert(at(0));
    EXPECT_EQ(names(target), want);
    EXPECT_EQ(agent::delivery::SpoolOverflowDroppedNum.load(), dropped);
    EXPECT_EQ(names(other), (std::set<std::string>{at(-300), at(-200), at(-100)}));
    // The new samples are all there, after whatever the current file kept.
    auto files = spoolFiles(target);
    const auto& current = files[*want.rbegin()];
    ASSERT_GE(current.size(), 10u);
    EXPECT_NE(current[current.size() - 10].find("\"new0\""), std::string::npos);
    if (c.maxsize > 0) {
      int64_t total = 0;
      for (const auto& e : std::filesystem::directory_iterator(target)) total += e.file_size();
      EXPECT_LE(total, c.maxsize << 20);
    }
  }
}

// The batch about to be written counts towards the limit: files that fit only without it lose the
// oldest, so that the directory never grows past the limit by up to a batch.
TEST_F(SpoolLimitTest, TheIncomingBatchCountsTowardsTheLimit) {
  agent::sample::MetricList incoming;
  std::string encoded;
  while (encoded.size() < 10 * kKiB) {
    incoming.push_back(sampleNamed("new" + std::to_string(incoming.size())));
    agent::sample::AppendMetricLine(encoded, incoming.back());
    encoded.push_back('\n');
  }
  const int64_t in = static_cast<int64_t>(encoded.size());
  constexpr int64_t kLimit = 1 << 20;
  // A spool file of exactly `bytes` bytes in lines of 100; returns its number of lines.
  auto exact = [&](int64_t stamp, int64_t bytes) {
    std::string text(static_cast<size_t>(bytes), 'x');
    for (int64_t i = 99; i < bytes; i += 100) text[i] = '\n';
    text.back() = '\n';
    std::ofstream(dir() + "/" + std::to_string(stamp)) << text;
    return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  };
  struct Case {
    const char* name;
    int64_t seeded;  // bytes in the two old files before the batch
    bool oldestGoes;
  } cases[] = {
      {"the batch fills the limit exactly", kLimit - in, false},
      {"one byte more than fits with the batch", kLimit - in + 1, true},
      {"the limit less 1 KiB, a 10-KiB batch", kLimit - kKiB, true},
      {"well within the limit", kLimit / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    limit_.reset();
    start();
    setMaxsize(1);
    agent::delivery::SpoolOverflowDroppedNum = 0;
    std::filesystem::create_directories(dir());
    const int64_t oldestLines = exact(kStart - 300, c.seeded / 2);
    exact(kStart - 200, c.seeded - c.seeded / 2);

    mainSpool().startToStore(incoming);

    std::set<std::string> want = {at(-200), at(0)};
    if (!c.oldestGoes) want.insert(at(-300));
    EXPECT_EQ(names(dir()), want);
    EXPECT_EQ(agent::delivery::SpoolOverflowDroppedNum.load(), c.oldestGoes ? oldestLines : 0);
    EXPECT_EQ(spoolFiles(dir())[at(0)].size(), incoming.size()) << "the batch is written whole";
    int64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) total += e.file_size();
    EXPECT_LE(total, kLimit);
  }
}

TEST_F(SpoolLimitTest, FileBeingResentIsLeftToTheResender) {
  setMaxsize(1);
  agent::delivery::SpoolOverflowDroppedNum = 0;
  const int64_t oldest = fill(dir(), kStart - 300, 400 * kKiB);
  const int64_t middle = fill(dir(), kStart - 200, 400 * kKiB);
  fill(dir(), kStart - 100, 400 * kKiB);
  ASSERT_GT(oldest, static_cast<int64_t>(Spool::kChunk));
  // While the resender sends the first chunk of the oldest file, a batch is spooled.
  std::set<std::string> during;
  transfer_.mainOk = [&](size_t call, int) {
    if (call == 0) {
      mainSpool().startToStore(batch(10, "new"));
      during = names(dir());
    }
    return true;
  };
  ASSERT_TRUE(mainSpool().ReadThroughBuff(dir() + "/" + at(-300)));
  EXPECT_EQ(during, (std::set<std::string>{at(-300), at(-100), at(0)})) << "the next oldest went instead";
  EXPECT_EQ(agent::delivery::SpoolOverflowDroppedNum.load(), middle);
  size_t sent = 0;
  for (const auto& c : transfer_.main) sent += c.size;
  EXPECT_EQ(sent, static_cast<size_t>(oldest)) << "the file being read is resent whole";
  EXPECT_EQ(names(dir()), (std::set<std::string>{at(-100), at(0)}));
}

TEST(FileStateTable, MarksExpire) {
  SteppingClock clock(kStart, SteppingClock::Manual);
  agent::delivery::FileStateTable t(&clock);
  EXPECT_FALSE(t.GetFileState("1"));
  t.ModifyFileState("1", agent::delivery::Lock);
  EXPECT_TRUE(t.GetFileState("1"));
  t.ModifyFileState("1", agent::delivery::UnLock);
  EXPECT_FALSE(t.GetFileState("1"));
  t.ModifyFileState("1", agent::delivery::Lock);
  clock.Advance(3599s);
  EXPECT_TRUE(t.GetFileState("1"));
  clock.Advance(2s);
  EXPECT_FALSE(t.GetFileState("1")) << "a mark is forgotten an hour after it was set";
}

}  // namespace
