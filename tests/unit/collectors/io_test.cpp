#include <gtest/gtest.h>

#include "agent/cgroup/cgroup.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/iostat.h"
#include "samples.h"

using agent::collectors::DiskHistory;
using hosttest::gaugeValue;
using hosttest::metricsWithTags;
using hosttest::sampleValue;
namespace collectors = agent::collectors;
namespace host = agent::host;

namespace {

struct Counters {
  uint64_t rr = 0, rm = 0, rs = 0, msr = 0, wr = 0, wm = 0, ws = 0, msw = 0, total = 0;
};

// A reading at wall time `tsMillis`; its monotonic time is the same unless given.
host::DiskStats disk(const std::string& name, int64_t tsMillis, Counters c = {}, int64_t monoMillis = -1) {
  host::DiskStats d;
  d.Major = 8;
  d.Device = name;
  d.ReadRequests = c.rr;
  d.ReadMerged = c.rm;
  d.ReadSectors = c.rs;
  d.MsecRead = c.msr;
  d.WriteRequests = c.wr;
  d.WriteMerged = c.wm;
  d.WriteSectors = c.ws;
  d.MsecWrite = c.msw;
  d.MsecTotal = c.total;
  d.TS = tsMillis;
  d.Mono = monoMillis < 0 ? tsMillis : monoMillis;
  return d;
}

agent::config::BlackWhiteList all() {
  agent::config::BlackWhiteList l;
  l.WhiteList = {"."};
  return l;
}

const int64_t T0 = 1700000000000;  // a whole second

}  // namespace

TEST(IOStatsMetrics, RatesOfTheWindow) {
  struct Case {
    const char* name;
    int64_t windowMs;
    Counters before, after;
    double readBytes, writeBytes, readReq, writeReq, await, rrqm, wrqm, util;
  } cases[] = {
      {"one second", 1000, {}, {10, 2, 1023, 30, 5, 1, 8, 20, 250}, 523776, 4096, 10, 5, 50.0 / 15, 2, 1, 25},
      // The real window, to the millisecond: 1999 ms is not one second.
      {"1999 ms", 1999, {}, {10, 2, 1023, 30, 5, 1, 8, 20, 250}, 1023 * 512 / 1.999, 8 * 512 / 1.999, 10 / 1.999,
       5 / 1.999, 50.0 / 15, 2 / 1.999, 1 / 1.999, 100.0 * 250 / 1999},
      // A sampler gap of 1.26 s.
      {"1260 ms", 1260, {}, {126, 0, 2520, 0, 0, 0, 0, 0, 630}, 2000 * 512, 0, 100, 0, 0, 0, 0, 50},
      // Rates keep their fraction: 1 sector in two seconds is 256 bytes a second.
      {"two seconds", 2000, {}, {1, 0, 1, 0, 3, 0, 5, 0, 10}, 256, 1280, 0.5, 1.5, 0, 0, 0, 0.5},
      // Busy longer than the window (requests spanning it): capped at 100.
      {"util capped", 1000, {}, {1, 0, 8, 5, 0, 0, 0, 0, 1500}, 4096, 0, 1, 0, 5, 0, 0, 100},
      {"no requests", 3000, {7, 7, 7, 7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7, 7, 7, 7}, 0, 0, 0, 0, 0, 0, 0, 0},
      // Counters that wrapped past 2^64: one wrap, counted modulo 2^64.
      {"wrap", 1000, {UINT64_MAX, 0, UINT64_MAX - 1, 0, 0, 0, 0, 0, UINT64_MAX}, {1, 0, 2, 2, 0, 0, 0, 0, 9},
       2048, 0, 2, 0, 1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    DiskHistory h;
    h.Push({disk("sdq", T0, c.before)});
    EXPECT_TRUE(h.Metrics(all()).empty()) << c.name << ": one reading gives nothing";
    h.Push({disk("sdq", T0 + c.windowMs, c.after)});
    auto list = h.Metrics(all());
    ASSERT_EQ(list.size(), 8u) << c.name;
    const std::string tag = "device=sdq";
    EXPECT_EQ(metricsWithTags(list, tag),
              (std::vector<std::string>{"sys.host.disk.io.read.bytes", "sys.host.disk.io.write.bytes",
                                        "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
                                        "sys.host.disk.io.await", "sys.host.disk.io.rrqm.requests",
                                        "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"}));
    using agent::sample::RoundOneDecimal;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.read.bytes", tag), RoundOneDecimal(c.readBytes)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.write.bytes", tag), RoundOneDecimal(c.writeBytes)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.read.requests", tag), RoundOneDecimal(c.readReq)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.write.requests", tag), RoundOneDecimal(c.writeReq)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.await", tag), RoundOneDecimal(c.await)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.rrqm.requests", tag), RoundOneDecimal(c.rrqm)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.wrqm.requests", tag), RoundOneDecimal(c.wrqm)) << c.name;
    EXPECT_EQ(sampleValue(list, "sys.host.disk.io.util", tag), RoundOneDecimal(c.util)) << c.name;
    EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProIoUtil(), {{"device", "sdq"}}).value_or(-1), c.util) << c.name;
    EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProIoReadBytes(), {{"device", "sdq"}}).value_or(-1), c.readBytes) << c.name;
  }
}

// A device re-created under the same name restarts its counters: no sample for that window, and
// the next window is measured from the new counters.
TEST(IOStatsMetrics, CountersThatWentBackGiveNoWindow) {
  struct Case {
    const char* what;
    Counters before, after;
  } cases[] = {
      {"every counter", {100, 10, 8000, 500, 50, 5, 4000, 300, 900}, {1, 0, 8, 1, 0, 0, 0, 0, 2}},
      {"sectors only", {10, 0, 8000, 0, 0, 0, 0, 0, 0}, {12, 0, 16, 0, 0, 0, 0, 0, 0}},
      {"busy time only", {10, 0, 80, 0, 0, 0, 0, 0, 900}, {12, 0, 96, 0, 0, 0, 0, 0, 3}},
      {"read time only", {10, 0, 80, 700, 0, 0, 0, 0, 0}, {12, 0, 96, 2, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    DiskHistory h;
    h.Push({disk("sdr", T0, c.before)});
    h.Push({disk("sdr", T0 + 1000, c.after)});
    EXPECT_TRUE(h.Metrics(all()).empty()) << c.what;
    Counters later = c.after;
    later.rs += 4;
    h.Push({disk("sdr", T0 + 2000, later)});
    EXPECT_EQ(sampleValue(h.Metrics(all()), "sys.host.disk.io.read.bytes", "device=sdr"), 2048) << c.what;
  }
}

TEST(IOStatsMetrics, RequestGaugesAreCountsOfTheWindow) {
  DiskHistory h;
  h.Push({disk("sdg", T0)});
  h.Push({disk("sdg", T0 + 2000, {.rr = 10, .wr = 6})});
  auto list = h.Metrics(all());
  EXPECT_EQ(sampleValue(list, "sys.host.disk.io.read.requests", "device=sdg"), 5);
  EXPECT_EQ(gaugeValue(collectors::ProIoReadRequests(), {{"device", "sdg"}}), 10);
  EXPECT_EQ(gaugeValue(collectors::ProIoWriteRequests(), {{"device", "sdg"}}), 6);
}

// Await is milliseconds per completed request with its fraction, the same whatever the window.
TEST(IOStatsMetrics, AwaitIsMillisecondsPerRequest) {
  struct Case {
    int64_t windowMs;
    Counters after;
    double want;
  } cases[] = {
      {2000, {.rr = 3, .msr = 50, .wr = 1, .msw = 10}, 15},      // 60 ms over 4 requests
      {1000, {.rr = 50, .msr = 43}, 0.9},                        // 0.86 ms: kept, rounded to one decimal
      {3000, {.rr = 8, .msr = 60, .wr = 2, .msw = 59}, 11.9},    // 119 ms over 10
      {1500, {.rr = 2, .msr = 3}, 1.5},
      {1000, {.msr = 5}, 0},                                     // no completed request
  };
  for (const auto& c : cases) {
    host::DiskStats before = disk("x", T0), after = disk("x", T0 + c.windowMs, c.after);
    DiskHistory h;
    h.Push({before});
    h.Push({after});
    EXPECT_EQ(sampleValue(h.Metrics(all()), "sys.host.disk.io.await", "device=x"), c.want) << c.windowMs;
  }
  EXPECT_DOUBLE_EQ(collectors::IOAwait(disk("x", 1000, {.rr = 20, .msr = 17}), disk("x", 0)), 0.85);
  EXPECT_EQ(collectors::IOAwait(disk("x", 0), disk("x", 0)), 0);
}

// The file is read in the format of the kernel release recorded at start; before that every line
// is rejected.
TEST(UpdateDiskStats, ReadsWithTheReleaseRecordedAtStart) {
  const std::string file = std::string(FIXTURES_DIR) + "/host/diskstats_14";
  agent::cgroup::SetReleaseVersion("");
  DiskHistory h;
  ASSERT_TRUE(h.Update(file.c_str()).ok());
  EXPECT_TRUE(h.Get().empty());
  agent::cgroup::SetReleaseVersion("3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(h.Update(file.c_str()).ok());
  EXPECT_EQ(h.Get().size(), 2u);
  agent::cgroup::SetReleaseVersion("");
}

TEST(UpdateDiskStats, SameSecondAndShortWindows) {
  DiskHistory h;
  h.Push({disk("sda", T0 + 100, {.rs = 1})});
  // Same whole second: the reading is dropped, the pair stays.
  h.Push({disk("sda", T0 + 900, {.rs = 2})});
  auto t = h.Get();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t["sda"].Newest.TS, T0 + 100);
  EXPECT_FALSE(t["sda"].HasPrevious);
  // Next second but only 950 ms later: the pair shifts; 2 sectors in 0.95 s.
  h.Push({disk("sda", T0 + 1050, {.rs = 3})});
  t = h.Get();
  EXPECT_EQ(t["sda"].Newest.ReadSectors, 3u);
  EXPECT_EQ(t["sda"].Previous.ReadSectors, 1u);
  EXPECT_EQ(sampleValue(h.Metrics(all()), "sys.host.disk.io.read.bytes", "device=sda"),
            agent::sample::RoundOneDecimal(2 * 512 / 0.95));
  // 2050 ms, 6 sectors.
  h.Push({disk("sda", T0 + 3100, {.rs = 9})});
  EXPECT_EQ(sampleValue(h.Metrics(all()), "sys.host.disk.io.read.bytes", "device=sda"),
            agent::sample::RoundOneDecimal(6 * 512 / 2.05));
  // A clock that went back gives no window rather than a huge one.
  h.Push({disk("sda", T0 - 5000, {.rs = 10})});
  EXPECT_TRUE(h.Metrics(all()).empty());
}

// The wall clock is stepped between two readings two seconds apart: the rate still covers the two
// seconds the monotonic clock saw; the whole-second rule keeps reading the wall clock.
TEST(UpdateDiskStats, WallClockStepDoesNotSkewTheWindow) {
  struct Case {
    const char* what;
    int64_t wallStep;  // ms added to the wall clock between the readings
  } cases[] = {{"no step", 0}, {"an hour back", -3600'000}, {"an hour forward", 3600'000}, {"a day back", -86400'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskHistory h;
    const int64_t mono = 5'000'000;
    h.Push({disk("sda", T0, {.rs = 0, .total = 0}, mono)});
    h.Push({disk("sda", T0 + 2000 + c.wallStep, {.rs = 8, .total = 1000}, mono + 2000)});
    auto m = h.Metrics(all());
    EXPECT_EQ(sampleValue(m, "sys.host.disk.io.read.bytes", "device=sda"), 4 * 512);
    EXPECT_EQ(sampleValue(m, "sys.host.disk.io.util", "device=sda"), 50);
  }
  // A reading in the same wall second as the stored one is still dropped.
  DiskHistory h;
  h.Push({disk("sda", T0 + 100, {.rs = 1}, 10'000)});
  h.Push({disk("sda", T0 + 900, {.rs = 2}, 12'000)});
  EXPECT_FALSE(h.Get()["sda"].HasPrevious);
}

TEST(UpdateDiskStats, DevicesAppearingAndVanishing) {
  DiskHistory h;
  auto names = [&h] {
    std::vector<std::string> out;
    for (auto& [n, p] : h.Get()) out.push_back(n + (p.HasPrevious ? "+" : ""));
    return out;
  };
  h.Push({disk("sda", T0), disk("sdb", T0)});
  h.Push({disk("sda", T0 + 1000), disk("sdb", T0 + 1000)});
  EXPECT_EQ(names(), (std::vector<std::string>{"sda+", "sdb+"}));
  // A new device: the table is rebuilt and the others keep their readings.
  h.Push({disk("sda", T0 + 2000), disk("sdb", T0 + 2000), disk("sdc", T0 + 2000)});
  EXPECT_EQ(names(), (std::vector<std::string>{"sda+", "sdb+", "sdc"}));
  EXPECT_EQ(h.Get()["sda"].Previous.TS, T0 + 1000);
  // sdb vanished: dropped from the table and from the samples.
  h.Push({disk("sda", T0 + 3000), disk("sdc", T0 + 3000)});
  EXPECT_EQ(names(), (std::vector<std::string>{"sda+", "sdc+"}));
  EXPECT_TRUE(metricsWithTags(h.Metrics(all()), "device=sdb").empty());
  // Same count, one swapped for another: the new one joins, the old one stays until a rebuild.
  h.Push({disk("sda", T0 + 4000), disk("sdd", T0 + 4000)});
  EXPECT_EQ(names(), (std::vector<std::string>{"sda+", "sdc+", "sdd"}));
  h.Push({disk("sda", T0 + 5000), disk("sdd", T0 + 5000)});
  EXPECT_EQ(names(), (std::vector<std::string>{"sda+", "sdd+"}));
}

TEST(IOStatsMetrics, DeviceSelection) {
  DiskHistory h;
  h.Push({disk("sda", T0), disk("sdb", T0), disk("loop0", T0), disk("nvme0n1", T0)});
  h.Push({disk("sda", T0 + 1000), disk("sdb", T0 + 1000), disk("loop0", T0 + 1000), disk("nvme0n1", T0 + 1000)});
  auto devices = [&h](std::vector<std::string> white, std::vector<std::string> black) {
    agent::config::BlackWhiteList l;
    l.WhiteList = white;
    l.Blacklist = black;
    std::vector<std::string> out;
    for (const auto& m : h.Metrics(l))
      if (m.metric() == "sys.host.disk.io.util") out.push_back(m.tags());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(devices({}, {}).empty());
  EXPECT_EQ(devices({"^sd"}, {"sdb"}), (std::vector<std::string>{"device=sda"}));
  EXPECT_EQ(devices({"."}, {"^loop", "^ram"}),
            (std::vector<std::string>{"device=nvme0n1", "device=sda", "device=sdb"}));
}

TEST(GetDiskStats, JsonForm) {
  // The process-wide table is empty in this program: an empty object.
  EXPECT_EQ(collectors::DiskStatsJson(), "{}");
}
