/*
 * Pins how GaugeValue builds a sample: the value rounded to one decimal, the tags joined by
 * commas, the type set to gauge, and endpoint and timestamp left unset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "agent/sample/metric.h"

using agent::sample::GaugeValue;

// Exact ties go to the even digit, so 0.25 gives 0.2. 0.35 is stored slightly below its decimal
// and gives 0.3, while 1.05 is stored slightly above and gives 1.1.
TEST(GaugeValue, RoundsLikePrintfOneDecimal) {
  struct Case {
    double in;
    double want;
  } cases[] = {{0.25, 0.2}, {0.35, 0.3}, {12.345, 12.3}, {1.05, 1.1}, {-1.25, -1.2}, {100, 100}};
  for (auto& c : cases) EXPECT_EQ(GaugeValue("m", c.in).value(), c.want) << c.in;
  auto negZero = GaugeValue("m", -0.04).value();
  EXPECT_EQ(negZero, 0.0);
  // Needed because -0.0 == 0.0 holds, so the line before cannot see the sign.
  EXPECT_TRUE(std::signbit(negZero));
  EXPECT_TRUE(std::isnan(GaugeValue("m", NAN).value()));
  EXPECT_TRUE(std::isinf(GaugeValue("m", INFINITY).value()));
}

TEST(GaugeValue, JoinsTagsAndSetsType) {
  auto m = GaugeValue("sys.host.cpu.usage", 1, {"a=1", "b=2"});
  EXPECT_EQ(m.tags(), "a=1,b=2");
  EXPECT_EQ(m.metrictype(), "gauge");
  EXPECT_EQ(m.endpoint(), "");
  EXPECT_EQ(m.timestamp(), 0);
  EXPECT_EQ(GaugeValue("m", 1).tags(), "");
}
