/*
 * Checks the rates, counts and percentages that IfHistory derives from pairs of interface
 * readings. Each test builds readings with iface(), pushes them oldest first and looks at what
 * Metrics() returns. Metrics() also sets process-wide gauges, so gauges are read after it. Tests
 * that use a history pick interface names of their own, which keeps gauge labels from one test out
 * of another.
 */
#include <gtest/gtest.h>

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

// The first test fills this by position, so the order of the fields matters.
struct Counters {
  int64_t inBytes = 0, outBytes = 0, inPk = 0, outPk = 0, inErr = 0, outErr = 0, inDrop = 0, outDrop = 0;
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
  // Comes after the byte counters are set, because the percentages are worked out from them and
  // the link speed.
  host::SetIfacePercent(n, speed);
  n.TS = tsMillis;
  n.Mono = monoMillis < 0 ? tsMillis : monoMillis;
  return n;
}

const int64_t T0 = 1700000000000;

}  // namespace

TEST(NetMetrics, RatesCountsAndPercentages) {
  IfHistory h;
  h.Push({iface("eth9", T0, {1000, 2000, 10, 10, 0, 0, 0, 0}, 1000)});
  // A single reading has no earlier one to subtract, so nothing is reported.
  EXPECT_TRUE(h.Metrics().empty());
  // 60 s window; in: sixty times one second of a 1000 Mbit/s link.
  h.Push({iface("eth9", T0 + 60500, {1000 + 60 * 125000000LL, 2000 + 600, 10 + 3, 10 + 120, 60, 6, 10, 1}, 1000)});
  // The 60500 ms window counts as 60 whole seconds, so 600 bytes out become 10 a second and 120
  // packets become 2.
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
  // Drops are set against the packets of the same window: 10 * 100 / 3 is 333, with the remainder
  // cut off. It can exceed 100, since drops are not part of the packet count.
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.dropped.percent", tag), 333);  // 10 of 3, integer
  EXPECT_EQ(sampleValue(list, "sys.host.net.out.dropped.percent", tag), 0);   // 1 of 120
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInBytes(), {{"iface", "eth9"}}).value_or(-1), 125000000);
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInPercent(), {{"iface", "eth9"}}).value_or(-1), 100);
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetOutBytes(), {{"iface", "eth9"}}).value_or(-1), 10);
}

TEST(NetMetrics, DroppedPercentages) {
  // A window with drops but no packets gives 0 instead of dividing by zero; 1 of 3 is cut to 33.
  struct Case {
    int64_t drop, packets;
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
  // Ten samples where eth9 above has twelve. The link percentage is left out of the samples, but
  // its gauge is still set.
  EXPECT_EQ(metricsWithTags(list, "iface=eventbus7").size(), 10u);
  EXPECT_FALSE(sampleValue(list, "sys.host.net.in.percent", "iface=eventbus7").has_value());
  // 125 MB in 10 s on a 100 Mbit/s link: 1000% of one second cumulated, 100% a second.
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetInPercent(), {{"iface", "eventbus7"}}).value_or(-1), 100);
  EXPECT_DOUBLE_EQ(gaugeValue(collectors::ProNetOutPercent(), {{"iface", "eventbus7"}}).value_or(-1), 0);
}

TEST(NetMetrics, WindowsUnderASecondAreSkipped) {
  IfHistory h;
  h.Push({iface("eth7", T0, {})});
  // This reading yields no metrics but is still stored as the newest, even though it falls in the
  // same wall second as the first. The next window therefore starts here: 400 - 100 = 300 bytes
  // over one second. Had it been dropped, the result would be 400 over two seconds, 200.
  h.Push({iface("eth7", T0 + 999, {.inBytes = 100, .inPk = 1})});
  EXPECT_TRUE(h.Metrics().empty());
  h.Push({iface("eth7", T0 + 2500, {.inBytes = 400, .inPk = 2})});
  // 1501 ms is one whole second.
  EXPECT_EQ(sampleValue(h.Metrics(), "sys.host.net.in.bytes", "iface=eth7"), 300);
}

// The wall clock is stepped between two readings ten seconds apart: the rates still cover the ten
// seconds the monotonic clock saw.
TEST(NetMetrics, WallClockStepDoesNotSkewTheWindow) {
  // With the -9 s step the wall clock shows only one second between the readings, which would turn
  // 1000 bytes into 1000 a second instead of 100. With the hour back it shows a negative window.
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

TEST(NetMetrics, VanishedInterfaceKeepsItsLastWindow) {
  IfHistory h;
  h.Push({iface("eth6", T0, {}), iface("eth5", T0, {})});
  h.Push({iface("eth6", T0 + 2000, {.inBytes = 10, .inPk = 1}), iface("eth5", T0 + 2000, {.inBytes = 4, .inPk = 1})});
  h.Push({iface("eth6", T0 + 4000, {.inBytes = 30, .inPk = 2})});
  auto list = h.Metrics();
  // eth6 moved on to the window from 2 s to 4 s: (30 - 10) / 2 = 10. eth5 is absent from the last
  // reading and still reports its earlier window, 4 / 2 = 2.
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth6"), 10);
  EXPECT_EQ(sampleValue(list, "sys.host.net.in.bytes", "iface=eth5"), 2);
}

TEST(NetMetrics, CounterResetGivesTheSignedDifference) {
  // Counters are signed; an interface re-created between readings reports its negative difference.
  host::NetIf a = iface("x", T0, {.inBytes = 100}), b = iface("x", T0 + 1999, {.inBytes = 40});
  // The newer reading is the first argument. The result is the plain difference, not divided by
  // the window.
  EXPECT_EQ(collectors::NetInBytes(b, a), -60);
  // Whole seconds, truncated toward zero.
  EXPECT_EQ(collectors::NetTS(b, a), 1);
  // -1999 ms gives -1; rounding down would give -2.
  EXPECT_EQ(collectors::NetTS(a, b), -1);
}
