/*
 * Checks how successive readings of network counters become rates, percentages and gauges. The
 * iface helper builds a reading, Push stores it in an IfHistory, and Metrics turns an interface's
 * last two readings into samples and sets the process-wide gauges that some tests read back. A
 * first Push therefore gives no samples, and the length of a window comes from the monotonic time,
 * not the wall time. The last test instead parses counters from a temporary file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/collectors/gauges.h"
#include "agent/collectors/ifstat.h"
#include "samples.h"

using agent::collectors::IfHistory;
using hosttest::gaugeValue;
using hosttest::metricsWithTags;
using hosttest::sampleValue;
namespace collectors = agent::collectors;
namespace host = agent::host;

namespace {

// Some tests fill this by position, so the field order matters: bytes, packets, errors, drops,
// each in before out.
struct Counters {
  uint64_t inBytes = 0, outBytes = 0, inPk = 0, outPk = 0, inErr = 0, outErr = 0, inDrop = 0, outDrop = 0;
};

// A reading at wall time `tsMillis`; its monotonic time is the same unless given.
host::NetIf iface(const std::string& name, int64_t tsMillis, Counters c, int64_t speed = 0, int64_t monoMillis = -1) {
  host::NetIf n;
  n.Iface = name;
  n.InBytes = c.inBytes;
  n.OutBytes = c.outBytes;
  n.InPackages = c.inPk;
  n.OutPackages = c.outPk;
  n.InErrors = c.inErr;
  n.OutErrors = c.outErr;
  n.InDropped = c.inDrop;
  n.OutDropped = c.outDrop;
  // The link share is worked out from the byte counters, so they must be set before this call. It
  // is a running total like them: 5000 bytes on a 1 Mbit/s link are 40000 bits, or 4 percent of
  // one second.
  host::SetIfacePercent(n, speed);
  n.TS = tsMillis;
  n.Mono = monoMillis < 0 ? tsMillis : monoMillis;
  return n;
}

const int64_t T0 = 1700000000000;

// Keeps a file with the given text for as long as the object lives. The destructor removes it by
// path, so a copy going out of scope would delete the file under the original.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array, and
    // path is copied from it only afterwards.
    char tmpl[] = "/tmp/netdev-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
};

}  // namespace

TEST(NetMetrics, RatesCountsAndPercentages) {
  IfHistory h;
  h.Push({iface("eth9", T0, {1000, 2000, 10, 10, 0, 0, 0, 0}, 1000)});
  EXPECT_TRUE(h.Metrics().empty());
  // 60 s window; in: sixty times one second of a 1000 Mbit/s link.
  h.Push({iface("eth9", T0 + 60000, {1000 + 60 * 125000000LL, 2000 + 600, 10 + 3, 10 + 120, 60, 6, 10, 1}, 1000)});
  auto list = h.Metrics();
  const std::string tag = "iface=eth9";
  EXPECT_EQ(metricsWithTags(list, tag),
            (std::vector<std::string>{"sys.host.net.in.bytes", "sys.host.net.out.bytes", "sys.host.net.in.packets",
                                      "sys.host.net.out.packets", "sys.host.net.in.errors", "sys.host.net.out.errors",
                                      "sys.host.net.in.dropped", "sys.host.net.out.dropped", "sys.host.net.in.percent",
                                      "sys.host.net.out.percent", "sys.host.net.in.dropped.percent",
                                      "sys.host.net.out.dropped.percent"}));
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", tag), 125000000);
  EXPECT_EQ(sampleValue(list, "sys.host.net.out.bytes", tag), 10);
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.packets", tag), 0.1);   // 3 in 60 s, rounded
  EXPECT_EQ(sampleValue(list, "sys.host.net.out.packets", tag), 2);
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.errors", tag), 1);      // errors are divided
  EXPECT_EQ(sampleValue(list, "sys.host.net.out.errors", tag), 0.1);
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.dropped", tag), 10);    // dropped are not
  EXPECT_EQ(sampleValue(list, "sys.host.net.out.dropped", tag), 1);
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.percent", tag), 100);
  // Drops are set against the packets of the same window in whole numbers: 10 * 100 / 3 = 333, and
  // 1 * 100 / 120 = 0 for the other direction.
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.dropped.percent", tag), 333);  // 10 of 3, integer
  EXPECT_EQ(sampleValue(list, "sys.host.net.out.dropped.percent", tag), 0);   // 1 of 120
  // A missing gauge becomes -1, which no expected value equals, so its absence fails the check.
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInBytes(), {{"iface", "eth9"}}).value_or(-1), 125000000);
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInPercent(), {{"iface", "eth9"}}).value_or(-1), 100);
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetOutBytes(), {{"iface", "eth9"}}).value_or(-1), 10);
}

TEST(NetMetrics, DroppedPercentages) {
  // The share is cut to a whole percent, 1 of 3 giving 33, and a window without packets gives 0
  // whatever the drops.
  struct Case {
    uint64_t drop, packets;
    double want;
  } cases[] = {{10, 3, 333}, {1, 3, 33}, {5, 0, 0}, {0, 7, 0}, {2, 200, 1}};
  for (const auto& c : cases) {
    IfHistory h;
    h.Push({iface("eth8", T0, {})});
    h.Push({iface("eth8", T0 + 1000, {.inPk = c.packets, .outPk = c.packets, .inDrop = c.drop, .outDrop = c.drop})});
    auto list = h.Metrics();
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.dropped.percent", "iface=eth8"), c.want) << c.drop << "/" << c.packets;
    EXPECT_EQ(sampleValue(list, "sys.host.net.out.dropped.percent", "iface=eth8"), c.want) << c.drop << "/" << c.packets;
  }
}

TEST(NetMetrics, VentInterfacesSendNoPercentSamples) {
  IfHistory h;
  h.Push({iface("eventbus7", T0, {}, 100)});
  h.Push({iface("eventbus7", T0 + 10000, {.inBytes = 125000000, .inPk = 1}, 100)});
  auto list = h.Metrics();
  // Two of the usual twelve samples are held back, the inbound link share among them, yet the
  // gauges below are still set.
  EXPECT_EQ(metricsWithTags(list, "iface=eventbus7").size(), 10u);
  EXPECT_FALSE(sampleValue(list, "sys.host.net.in.percent", "iface=eventbus7").has_value());
  // 125 MB in 10 s on a 100 Mbit/s link: 1000% of one second cumulated, 100% a second.
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInPercent(), {{"iface", "eventbus7"}}).value_or(-1), 100);
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetOutPercent(), {{"iface", "eventbus7"}}).value_or(-1), 0);
}

// Every rate is divided by the real window to the millisecond, the link share too.
TEST(NetMetrics, RatesOverTheRealWindow) {
  // The counters grow by the same 1000 bytes, 10 packets and 2 errors in every row, so only the
  // window changes the result. A window cut to whole seconds would miss 1000 / 1.999, about
  // 500.25.
  struct Case {
    int64_t windowMs;
    double inBytes, inPackets, inErrors, inPercent;
  } cases[] = {
      {1000, 1000, 10, 2, 0.8},
      {1999, 1000 / 1.999, 10 / 1.999, 2 / 1.999, 0.8 / 1.999},
      {1260, 1000 / 1.26, 10 / 1.26, 2 / 1.26, 0.8 / 1.26},
      {999, 1000 / 0.999, 10 / 0.999, 2 / 0.999, 0.8 / 0.999},
      {60500, 1000 / 60.5, 10 / 60.5, 2 / 60.5, 0.8 / 60.5},
  };
  for (const auto& c : cases) {
    IfHistory h;
    h.Push({iface("eth7", T0, {.inBytes = 5000, .inPk = 3}, 1)});
    h.Push({iface("eth7", T0 + c.windowMs, {.inBytes = 6000, .inPk = 13, .inErr = 2}, 1)});
    auto list = h.Metrics();
    using agent::sample::RoundOneDecimal;
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth7"), RoundOneDecimal(c.inBytes)) << c.windowMs;
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.packets", "iface=eth7"), RoundOneDecimal(c.inPackets)) << c.windowMs;
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.errors", "iface=eth7"), RoundOneDecimal(c.inErrors)) << c.windowMs;
    // 1000 bytes on a 1 Mbit/s link: 0.8 % of one second.
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.percent", "iface=eth7"), RoundOneDecimal(c.inPercent)) << c.windowMs;
    EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInBytes(), {{"iface", "eth7"}}).value_or(-1), c.inBytes) << c.windowMs;
    EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInPercent(), {{"iface", "eth7"}}).value_or(-1), c.inPercent) << c.windowMs;
  }
  // Readings with no time between them (or a clock that went back) have no window.
  IfHistory h;
  // The last argument is the monotonic time; both readings carry 5000, so the window is 0 ms and
  // there is nothing to divide by.
  h.Push({iface("eth7", T0, {}, 0, 5000)});
  h.Push({iface("eth7", T0, {.inBytes = 100, .inPk = 1}, 0, 5000)});
  EXPECT_TRUE(h.Metrics().empty());
}

// The wall clock is stepped between two readings ten seconds apart: the rates still cover the ten
// seconds the monotonic clock saw.
TEST(NetMetrics, WallClockStepDoesNotSkewTheWindow) {
  // With the step of -9 s the wall clock shows only 1 s between the readings, which would give
  // 1000 bytes a second; with an hour back it would give a negative window. The monotonic times
  // are 10 s apart, so 1000 / 10 = 100 holds for each step.
  for (int64_t step : {0LL, -3600'000LL, 3600'000LL, -9'000LL}) {
    SCOPED_TRACE(step);
    IfHistory h;
    h.Push({iface("eth4", T0, {}, 0, 7'000'000)});
    h.Push({iface("eth4", T0 + 10'000 + step, {.inBytes = 1000, .inPk = 20}, 0, 7'010'000)});
    auto list = h.Metrics();
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth4"), 100);
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.packets", "iface=eth4"), 2);
  }
}

// Unlike the disk table, this history keeps a name that is missing from a reading. eth6 moves on
// to (30 - 10) / 2 = 10, while eth5 still reports its old pair, 4 / 2 = 2.
TEST(NetMetrics, VanishedInterfaceKeepsItsLastWindow) {
  IfHistory h;
  h.Push({iface("eth6", T0, {}), iface("eth5", T0, {})});
  h.Push({iface("eth6", T0 + 2000, {.inBytes = 10, .inPk = 1}), iface("eth5", T0 + 2000, {.inBytes = 4, .inPk = 1})});
  h.Push({iface("eth6", T0 + 4000, {.inBytes = 30, .inPk = 2})});
  auto list = h.Metrics();
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth6"), 10);
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth5"), 2);
}

// Counters are unsigned 64-bit: one wrap past 2^64 is counted modulo 2^64; a counter that went
// back (an interface re-created, a driver's reset) gives no sample for that window, never a
// negative rate; the next window is measured from the new counters.
TEST(NetMetrics, CountersThatWrapOrGoBack) {
  const uint64_t top = UINT64_MAX;
  // A wrap starts just below 2^64, so unsigned subtraction still gives the true growth: from 2^64
  // - 100 to 900 is 1000. In the rows without samples a small counter falls, and one such fall,
  // even of drops alone, voids the whole interface for that window.
  struct Case {
    const char* what;
    Counters before, after;
    bool samples;
    double inBytes, outBytes;
  } cases[] = {
      {"bytes past 2^63", {.inBytes = 1ULL << 63, .inPk = 1}, {.inBytes = (1ULL << 63) + 500, .inPk = 2}, true, 500, 0},
      {"out bytes wrap", {.outBytes = top - 99, .outPk = 1}, {.outBytes = 900, .outPk = 2}, true, 0, 1000},
      {"packets wrap", {.inBytes = 7, .inPk = top}, {.inBytes = 7, .inPk = 4}, true, 0, 0},
      {"bytes went back", {.inBytes = 1'000'000, .inPk = 10}, {.inBytes = 300, .inPk = 11}, false, 0, 0},
      {"packets went back", {.inBytes = 10, .outPk = 5000}, {.inBytes = 20, .outPk = 3}, false, 0, 0},
      {"drops went back", {.inPk = 5, .inDrop = 9}, {.inPk = 6, .inDrop = 1}, false, 0, 0},
  };
  for (const auto& c : cases) {
    IfHistory h;
    h.Push({iface("eth3", T0, c.before, 1000)});
    h.Push({iface("eth3", T0 + 1000, c.after, 1000)});
    auto list = h.Metrics();
    if (!c.samples) {
      EXPECT_TRUE(list.empty()) << c.what;
      // The reading after the reset has become the base, so adding 250 bytes to it must give 250
      // over the next second.
      Counters later = c.after;
      later.inBytes += 250;
      h.Push({iface("eth3", T0 + 2000, later, 1000)});
      EXPECT_EQ(sampleValue(h.Metrics(), "sys.host.net.in.bytes", "iface=eth3"), 250) << c.what;
      continue;
    }
    EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth3"), c.inBytes) << c.what;
    EXPECT_EQ(sampleValue(list, "sys.host.net.out.bytes", "iface=eth3"), c.outBytes) << c.what;
    for (const auto& m : list) EXPECT_GE(m.value(), 0) << c.what << " " << m.metric();
  }
  // The accessors are plain differences modulo 2^64; the window is in milliseconds.
  host::NetIf a = iface("x", T0, {.inBytes = top}), b = iface("x", T0 + 1999, {.inBytes = 4});
  // The newer reading comes first. From 2^64 - 1 to 4 is 5 steps modulo 2^64, whereas the time
  // difference below is signed and turns negative when the order is reversed.
  EXPECT_EQ(collectors::NetInBytes(b, a), 5u);
  EXPECT_EQ(collectors::NetTS(b, a), 1999);
  EXPECT_EQ(collectors::NetTS(a, b), -1999);
}

// The counters of a line are read as unsigned 64-bit numbers, beyond 2^63 too.
TEST(NetMetrics, CountersReadUnsigned) {
  // Two header lines, then one interface with eight receive columns before the transmit ones, so
  // the ninth number is OutBytes. The large values are 2^64 - 1, 2^63 and 2^63 + 1, none of which
  // fits a signed 64-bit integer.
  TempFile f(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "  eth0: 18446744073709551615 9223372036854775808 0 0 0 0 0 0 9223372036854775809 3 0 0 0 0 0 0\n");
  std::vector<host::NetIf> out;
  ASSERT_TRUE(host::NetIfs({}, out, f.path.c_str(), "/nonexistent").ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].InBytes, UINT64_MAX);
  EXPECT_EQ(out[0].InPackages, 1ULL << 63);
  EXPECT_EQ(out[0].OutBytes, (1ULL << 63) + 1);
}
