// How delivery comes back after an outage: a spool file whose resend stopped part-way goes on after
// its delivered chunks, the first resend after a failure waits a random part of the resend pause,
// and time-outs at a slow service count toward the back-off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>

#include "agent/sample/metric_json.h"
#include "fixture.h"

using namespace std::chrono_literals;
using agent::delivery::Destination;
using agent::delivery::Spool;
using deliverytest::FakeTransfer;
using deliverytest::sampleNamed;
using testsupport::ConfigScope;
using testsupport::ScratchDir;
using testsupport::SteppingClock;

namespace {

constexpr int64_t kStart = 1700000000;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_unique<ConfigScope>([&](agent::config::GlobalConfig& g) {
      g.Resender.Enabled = true;
      g.Resender.Splittime = 60;
      g.Resender.Retentiontime = 3600;
      g.Resender.Datadir = dir();
      g.Transfer.Timeout = 2;
    });
    deliverytest::resetRetryCounters();
    restart();
  }
  void TearDown() override {
    main_.reset();
    deliverytest::resetRetryCounters();
  }
  // A new process: a fresh destination (and spool) over the same directory.
  void restart() {
    main_.reset();
    clock_ = std::make_unique<SteppingClock>(kStart);
    files_ = std::make_unique<agent::delivery::FileStateTable>(clock_.get());
    main_ = std::make_unique<Destination>(deliverytest::mainSettings(transfer_),
                                          Destination::Options{clock_.get(), files_.get()});
  }
  std::string dir() { return tmp_.sub("spool"); }
  Spool& spool() { return main_->spool(); }
  // A spool file of `n` samples named m0, m1, ... five minutes old; returns its path.
  std::string writeFile(int n, int64_t stamp = kStart - 300) {
    std::filesystem::create_directories(dir());
    std::string path = dir() + "/" + std::to_string(stamp);
    std::ofstream f(path);
    for (int i = 0; i < n; ++i) {
      std::string line;
      agent::sample::AppendMetricLine(line, sampleNamed("m" + std::to_string(i)));
      f << line << "\n";
    }
    return path;
  }
  // Bytes of the first `lines` lines of `path`.
  static int64_t headBytes(const std::string& path, int lines) {
    auto text = common::ReadFile(path).value_or("");
    size_t at = 0;
    for (int i = 0; i < lines; ++i) at = text.find('\n', at) + 1;
    return static_cast<int64_t>(at);
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir tmp_;
  FakeTransfer transfer_;
  std::unique_ptr<ConfigScope> cfg_;
  std::unique_ptr<SteppingClock> clock_;
  std::unique_ptr<agent::delivery::FileStateTable> files_;
  std::unique_ptr<Destination> main_;
};

// A resend cut short after its first chunk (the service failed, then the agent stopped) goes on,
// in the next process, after that chunk: every sample arrives exactly once.
TEST_F(Recovery, PartialResendGoesOnAfterItsDeliveredChunksAcrossARestart) {
  const std::string path = writeFile(2500);
  std::stop_source stop;
  std::set<size_t> delivered;  // calls that succeeded
  transfer_.mainOk = [&](size_t call, int) {
    if (call == 0) {
      delivered.insert(call);
      return true;
    }
    stop.request_stop();  // the second chunk fails, and the agent stops meanwhile
    return false;
  };
  spool().scanOnce(stop.get_token());
  ASSERT_TRUE(std::filesystem::exists(path));
  const size_t firstRun = transfer_.mainCalls();

  restart();
  transfer_.mainOk = [&](size_t call, int) {
    delivered.insert(call);
    return true;
  };
  spool().scanOnce();
  EXPECT_EQ(entries(), std::vector<std::string>{}) << "the file and what was kept beside it are gone";

  std::map<std::string, int> arrived;
  for (size_t call : delivered) {
    for (auto& m : transfer_.main[call].metrics) ++arrived[m];
  }
  int duplicates = 0;
  for (auto& [name, n] : arrived) duplicates += n - 1;
  EXPECT_EQ(arrived.size(), 2500u) << "nothing lost";
  EXPECT_EQ(duplicates, 0);
  ASSERT_GT(transfer_.mainCalls(), firstRun);
  EXPECT_EQ(transfer_.main[firstRun].metrics.front(), "m1000");
}

// What lies beside a spool file is trusted only when it is a count the resender could have written
// for it: anything else can make lines go twice, never skip one.
TEST_F(Recovery, ResendStartsAfterACountBesideTheFileOnlyWhenItIsSound) {
  struct Case {
    const char* name;
    std::function<void(const std::string& sent, const std::string& file)> plant;
    int firstSent;  // index of the first sample sent; -1: none
  };
  auto text = [](std::string s) {
    return [s](const std::string& sent, const std::string&) { std::ofstream(sent) << s; };
  };
  auto count = [this](int lines, int64_t plus = 0) {
    return [this, lines, plus](const std::string& sent, const std::string& file) {
      std::ofstream(sent) << headBytes(file, lines) + plus << "\n";
    };
  };
  const std::vector<Case> cases = {
      {"none", [](const std::string&, const std::string&) {}, 0},
      {"after the first chunk", count(1000), 1000},
      {"everything delivered (a stop before the removal)", count(2500), -1},
      {"zero", text("0\n"), 0},
      {"not a number", text("abc\n"), 0},
      {"negative", text("-5\n"), 0},
      {"past the end", count(2500, 1), 0},
      {"inside a line", count(1000, -3), 0},
      {"too long to be a count", text(std::string(100, '1')), 0},
      {"a FIFO", [](const std::string& sent, const std::string&) { ASSERT_EQ(::mkfifo(sent.c_str(), 0600), 0); }, 0},
      {"a link to a sound count",
       [this](const std::string& sent, const std::string& file) {
         const std::string elsewhere = tmp_.sub("count");
         std::ofstream(elsewhere) << headBytes(file, 1000) << "\n";
         std::filesystem::create_symlink(elsewhere, sent);
       },
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir());
    const std::string file = writeFile(2500);
    tc.plant(file + ".sent", file);
    // A temporary count left by a stop before its rename is never read.
    std::ofstream(file + ".sent.tmp") << headBytes(file, 2000) << "\n";
    transfer_.main.clear();
    restart();
    spool().scanOnce();
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "the file and what was beside it are gone";
    size_t sent = 0;
    for (auto& c : transfer_.main) sent += c.size;
    if (tc.firstSent < 0) {
      EXPECT_EQ(sent, 0u);
      continue;
    }
    ASSERT_FALSE(transfer_.main.empty());
    EXPECT_EQ(transfer_.main.front().metrics.front(), "m" + std::to_string(tc.firstSent));
    EXPECT_EQ(sent, 2500u - tc.firstSent) << "every line after the start is sent";
  }
}

// Counts kept beside spool files go with their files: after a full resend, when the file expires,
// when the size limit deletes the file (whose delivered lines are not counted as dropped), and when
// the file is gone; they are never taken for spool files of their own.
TEST_F(Recovery, CountsGoWithTheirFiles) {
  // Left without its file.
  writeFile(0, kStart - 100);
  std::filesystem::remove(dir() + "/" + std::to_string(kStart - 100));
  std::ofstream(dir() + "/" + std::to_string(kStart - 100) + ".sent") << "0\n";
  std::ofstream(dir() + "/" + std::to_string(kStart - 100) + ".sent.tmp") << "0\n";
  // Expired with its file.
  const std::string expired = writeFile(3, kStart - 4000);
  std::ofstream(expired + ".sent") << headBytes(expired, 1) << "\n";
  // Beside a live file.
  const std::string live = writeFile(3, kStart - 300);
  std::ofstream(live + ".sent") << headBytes(live, 1) << "\n";
  EXPECT_EQ(spool().getFileNameArr(kStart), std::vector<int64_t>{kStart - 300});
  EXPECT_EQ(entries(), (std::vector<std::string>{std::to_string(kStart - 300), std::to_string(kStart - 300) + ".sent"}));
  EXPECT_EQ(spool().Measure(kStart).files, 1);

  // The size limit: the file goes with its count, and only its two undelivered lines are dropped.
  agent::delivery::SpoolOverflowDroppedNum = 0;
  spool().keepWithinLimit(dir(), std::to_string(kStart), 1 << 20, 1 << 20);
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_EQ(agent::delivery::SpoolOverflowDroppedNum.load(), 2);

  // A new file never takes over a count left under its name.
  clock_->Set(kStart + 500);
  std::filesystem::create_directories(dir());
  std::ofstream(dir() + "/" + std::to_string(kStart + 500) + ".sent") << "5\n";
  spool().startToStore({sampleNamed("new")});
  EXPECT_EQ(entries(), std::vector<std::string>{std::to_string(kStart + 500)});
}

// After a failed attempt the next resend waits a random part of the resend pause (33 s, drawn in
// ms) before its first attempt; with no failure before it, a resend starts at once.
TEST_F(Recovery, FirstResendAfterAFailureWaitsARandomPartOfThePause) {
  struct Case {
    const char* name;
    bool failBefore;
    std::vector<std::chrono::milliseconds> sleeps;  // the pauses of the resend
  };
  for (const Case& tc : {Case{"after a failed batch", true, {12345ms, 0ms}}, Case{"no failure before", false, {0ms}}}) {
    SCOPED_TRACE(tc.name);
    testsupport::FixedRandom random([](int64_t n) { return n == Spool::kPauseLimit * 1000 ? 12345 : 0; });
    std::filesystem::remove_all(dir());
    transfer_.main.clear();
    restart();
    if (tc.failBefore) {
      // A live batch fails its three attempts, and the service comes back.
      transfer_.mainOk = [](size_t, int) { return false; };
      main_->Deliver({sampleNamed("live")}, kStart, 1);
      transfer_.mainOk = [](size_t, int) { return true; };
    }
    writeFile(10);
    const size_t before = clock_->Sleeps().size();
    spool().scanOnce();
    auto sleeps = clock_->Sleeps();
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()),
              tc.sleeps);
    EXPECT_EQ(entries().size(), tc.failBefore ? 1u : 0u) << "the failed batch's own file is young";
    // The pause is taken once: the next resend starts at once.
    writeFile(10, kStart - 200);
    const size_t again = clock_->Sleeps().size();
    spool().scanOnce();
    sleeps = clock_->Sleeps();
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(again), sleeps.end()),
              std::vector<std::chrono::milliseconds>{0ms});
  }
}

// Ten runs whose retry succeeds after a failed first attempt: fast refusals leave the window shut,
// time-outs after a long wait at the service (half the deadline or more) open it.
TEST_F(Recovery, TimeOutsAfterALongWaitCountTowardTheBackoff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds failAfter;  // how long a failing attempt waits
    int slowRuns;                        // of the ten runs, those whose first attempt fails
    int64_t window;
  };
  // Each time-out cancels out one success: the window opens when they are as many.
  for (const Case& tc : {Case{"refused at once", 0ms, 10, 0}, Case{"timed out", 2000ms, 10, 30},
                         Case{"timed out at half the deadline", 1000ms, 10, 30},
                         Case{"timed out in nine runs of ten", 2000ms, 9, 0},
                         Case{"failed before half the deadline", 999ms, 10, 0}}) {
    SCOPED_TRACE(tc.name);
    transfer_.main.clear();
    restart();
    testsupport::FixedRandom random([](int64_t) { return 0; });
    int run = 0;
    auto s = deliverytest::mainSettings(transfer_);
    s.send = [&](const agent::sample::MetricList&, int attempt) {
      if (attempt == 0 && run < tc.slowRuns) {
        clock_->SleepFor(tc.failAfter);
        return common::Status::Error("Deadline Exceeded");
      }
      return common::Status();
    };
    Destination d(s, Destination::Options{clock_.get(), files_.get()});
    for (run = 0; run < 10; ++run) d.Deliver({sampleNamed("m")}, kStart + run, run + 1);
    d.EvaluateBackoff(kStart + 10);
    EXPECT_EQ(d.WindowLength(), tc.window);
    EXPECT_EQ(d.WindowStart(), tc.window ? kStart + 10 : 0);
  }
}

}  // namespace

namespace {

// A resend after the agent has taken in samples for a while keeps to a share of that intake: chunks
// of twenty seconds' worth, each waiting for its turn, the first at a random phase of a turn and
// each later one a turn after the delivery of the one before. A backlog whose rate is unknown, or
// whose files near their retention, goes at the unpaced speed.
TEST_F(Recovery, ResendKeepsToAShareOfTheIntake) {
  struct Case {
    const char* name;
    bool intake;                 // 100 samples every 10 s for six minutes before the resend
    int64_t age;                 // of the spool file at the resend (s)
    int failCalls;               // the first resent calls fail, each after 7 s
    std::vector<size_t> sizes;   // the delivered chunks
    std::vector<int64_t> times;  // when each was delivered, in ms after the resend began; empty: unchecked
  };
  const std::vector<size_t> paced = {130, 130, 130, 130, 130, 130, 130, 90};
  const std::vector<Case> cases = {
      {"paced", true, 600, 0, paced, {5000, 25000, 45000, 65000, 85000, 105000, 125000, 145000}},
      {"a chunk that waited in retries", true, 600, 3, paced,
       {26000, 46000, 66000, 86000, 106000, 126000, 146000, 166000}},
      {"intake unknown", false, 600, 0, {1000}, {}},
      {"a backlog near its retention", true, 2000, 0, {1000}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // 6.5 samples/s (0.65 of 10): chunks of 130 every 20 s, the first at a phase of 5 s.
    testsupport::FixedRandom random([](int64_t n) { return n == 20000 ? 5000 : 0; });
    std::filesystem::remove_all(dir());
    restart();
    struct Sent {
      size_t size;
      int64_t at;
    };
    std::vector<Sent> resent;
    int calls = 0;
    auto s = deliverytest::mainSettings(transfer_);
    s.send = [&](const agent::sample::MetricList& v, int) {
      if (v.front().metric() == "live") return common::Status();
      if (calls++ < tc.failCalls) {
        clock_->SleepFor(7s);
        return common::Status::Error("down");
      }
      resent.push_back({v.size(), clock_->MonoMillis()});
      return common::Status();
    };
    Destination d(s, Destination::Options{clock_.get(), files_.get()});
    if (tc.intake) {
      for (int i = 0; i <= 36; ++i) {
        if (i > 0) clock_->Advance(10s);
        d.NoteIntake(100);
      }
      EXPECT_DOUBLE_EQ(d.IntakeRate(), 10.0);
    } else {
      EXPECT_EQ(d.IntakeRate(), 0.0);
    }
    writeFile(1000, clock_->Now() - tc.age);
    const int64_t began = clock_->MonoMillis();
    d.spool().scanOnce();
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "everything delivered";
    std::vector<size_t> sizes;
    std::vector<int64_t> times;
    size_t total = 0;
    for (const Sent& x : resent) {
      sizes.push_back(x.size);
      times.push_back(x.at - began);
      total += x.size;
    }
    EXPECT_EQ(total, 1000u) << "each sample once";
    EXPECT_EQ(sizes, tc.sizes);
    if (!tc.times.empty()) EXPECT_EQ(times, tc.times);
  }
}

// The intake counts the samples it is told of, and only once two minutes of them were seen; it
// follows a change of pace within a window or two.
TEST_F(Recovery, IntakeCountsOnceTwoMinutesAreSeenAndFollowsThePace) {
  auto noteEvery = [&](std::chrono::seconds every, int n) {
    for (int i = 0; i < n; ++i) {
      clock_->Advance(every);
      main_->NoteIntake(60);
    }
  };
  main_->NoteIntake(60);
  noteEvery(10s, 11);
  EXPECT_EQ(main_->IntakeRate(), 0.0) << "under two minutes";
  noteEvery(10s, 1);
  EXPECT_DOUBLE_EQ(main_->IntakeRate(), 6.0);
  noteEvery(10s, 18);
  EXPECT_DOUBLE_EQ(main_->IntakeRate(), 6.0);
  // Twice the pace: the rate follows once the older window has passed.
  noteEvery(5s, 120);
  EXPECT_DOUBLE_EQ(main_->IntakeRate(), 12.0);
}

}  // namespace

namespace {

// The names of the samples the transfer service accepted, in order.
std::vector<std::string> accepted(FakeTransfer& t, size_t fromCall = 0) {
  std::vector<std::string> out;
  for (size_t i = fromCall; i < t.main.size(); ++i) {
    if (!t.mainOk(i, t.main[i].attempt)) continue;
    out.insert(out.end(), t.main[i].metrics.begin(), t.main[i].metrics.end());
  }
  return out;
}

// The first batch delivered after failed attempts ends an outage: the samples that waited behind
// its retries go to the spool with the outage's (not to the service in the same seconds as every
// other agent's backlog), and the file is then due at once instead of after its split time. Later
// batches go live, and a batch spooled later starts a file of its own, even within the same second.
TEST_F(Recovery, OutageBacklogGoesToTheSpoolWhoseFileIsDueAtOnce) {
  struct Case {
    const char* name;
    bool spooling;
    size_t queued;                     // samples behind the batch that ends the outage
    std::vector<std::string> spooled;  // what the spool holds before the resend
    std::vector<std::string> live;     // accepted live after the outage's failed attempts
  };
  const std::vector<Case> cases = {
      {"a backlog", true, 3, {"down", "b0", "b1", "b2"}, {"up", "after"}},
      {"no backlog", true, 0, {"down"}, {"up", "b0", "b1", "b2", "after"}},
      {"spooling off", false, 3, {}, {"up", "b0", "b1", "b2", "after"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::FixedRandom random([](int64_t) { return 0; });
    std::filesystem::remove_all(dir());
    transfer_.main.clear();
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) { g.Resender.Enabled = tc.spooling; });
    restart();
    const auto queued = [&] { return tc.queued; };
    bool up = false;
    transfer_.mainOk = [&up](size_t, int) { return up; };
    main_->Deliver({sampleNamed("down")}, clock_->Now(), 1, queued);
    up = true;
    const size_t outageCalls = transfer_.mainCalls();
    main_->Deliver({sampleNamed("up")}, clock_->Now(), 2, queued);
    main_->Deliver({sampleNamed("b0"), sampleNamed("b1")}, clock_->Now(), 3, queued);
    main_->Deliver({sampleNamed("b2")}, clock_->Now(), 4, queued);
    main_->Deliver({sampleNamed("after")}, clock_->Now(), 5, queued);
    EXPECT_EQ(accepted(transfer_, outageCalls), tc.live);

    std::vector<std::string> spooled;
    for (auto& [name, lines] : deliverytest::spoolFiles(dir())) {
      for (auto& l : lines) {
        agent::sample::MetricValue m;
        ASSERT_TRUE(agent::sample::DecodeMetricLine(l, &m).ok()) << l;
        spooled.push_back(m.metric());
      }
    }
    EXPECT_EQ(spooled, tc.spooled);
    if (tc.spooled.empty()) continue;
    const auto files = entries();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(spool().getFileNameArr(clock_->Now()), std::vector<int64_t>{kStart}) << "due in the second it was sealed";

    // The next outage, in the same second: a file of its own, young, and the sealed one untouched.
    up = false;
    main_->Deliver({sampleNamed("again")}, clock_->Now(), 6, queued);
    const auto files2 = deliverytest::spoolFiles(dir());
    ASSERT_EQ(files2.size(), 2u);
    EXPECT_EQ(files2.at(files.front()).size(), tc.spooled.size());
    EXPECT_EQ(files2.count(std::to_string(kStart + 1)), 1u);
    EXPECT_EQ(spool().getFileNameArr(clock_->Now()), std::vector<int64_t>{kStart});

    // The sealed file is resent at once; the young one waits.
    up = true;
    const size_t before = transfer_.mainCalls();
    spool().scanOnce();
    EXPECT_EQ(accepted(transfer_, before), tc.spooled);
    EXPECT_EQ(entries(), std::vector<std::string>{std::to_string(kStart + 1)});
  }
}

// A back-off window opened by an outage ends when a resent chunk is delivered: the service is back,
// so live batches go to it again at once rather than to the spool for the rest of the window. A
// resend that fails leaves the window as it was.
TEST_F(Recovery, ADeliveredResendEndsTheBackoffWindow) {
  for (bool resendOk : {true, false}) {
    SCOPED_TRACE(resendOk ? "the resend is delivered" : "the resend fails");
    std::filesystem::remove_all(dir());
    transfer_.main.clear();
    restart();
    testsupport::FixedRandom random([](int64_t) { return 0; });
    bool up = false;
    transfer_.mainOk = [&up](size_t, int) { return up; };
    for (int run = 0; run < 10; ++run) main_->Deliver({sampleNamed("down")}, clock_->Now(), run + 1);
    main_->EvaluateBackoff(clock_->Now());
    ASSERT_EQ(main_->WindowLength(), 30);
    const size_t calls = transfer_.mainCalls();
    main_->Deliver({sampleNamed("held")}, clock_->Now(), 1);
    EXPECT_EQ(transfer_.mainCalls(), calls) << "spooled unsent while the window is open";

    writeFile(5);
    std::stop_source stop;  // a failing resend would try again for as long as the agent runs
    transfer_.mainOk = [&](size_t, int) {
      if (!resendOk) stop.request_stop();
      return resendOk;
    };
    spool().scanOnce(stop.get_token());
    transfer_.mainOk = [&up](size_t, int) { return up; };
    EXPECT_EQ(main_->WindowLength(), resendOk ? 0 : 30);
    up = true;
    const size_t before = transfer_.mainCalls();
    main_->Deliver({sampleNamed("live")}, clock_->Now(), 2);
    EXPECT_EQ(accepted(transfer_, before), resendOk ? std::vector<std::string>{"live"} : std::vector<std::string>{});
  }
}

}  // namespace
