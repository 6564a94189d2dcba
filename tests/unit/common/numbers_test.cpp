/*
 * Checks the text-to-number functions with tables of inputs, each row giving the expected error
 * code and the expected value left behind. Output variables start at a marker, 99 for integers and
 * 7 for floats, so a row also shows whether a failed call overwrote its output or left it alone.
 * Rows where one function accepts what another refuses fix the differences between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/numbers.h"

namespace {

using common::NumErr;

// A syntax error leaves 0 in the output, while a range error leaves the nearest limit. The
// smallest value must parse although its digits without the sign, 9223372036854775808, are one
// above the largest int64.
TEST(Numbers, IntegersTakeTheWholeTextAndStopAtTheLimits) {
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct IntCase {
    std::string in;
    int64_t value;
    NumErr err;
  } ints[] = {
      {"0", 0, NumErr::None},       {"42", 42, NumErr::None},       {"+7", 7, NumErr::None},
      {"-7", -7, NumErr::None},     {"007", 7, NumErr::None},       {"", 0, NumErr::Syntax},
      {" 1", 0, NumErr::Syntax},    {"1 ", 0, NumErr::Syntax},      {"1.5", 0, NumErr::Syntax},
      {"abc", 0, NumErr::Syntax},   {"-", 0, NumErr::Syntax},       {"1e3", 0, NumErr::Syntax},
      {"9223372036854775807", kMax, NumErr::None},  {"-9223372036854775808", kMin, NumErr::None},
      {"9223372036854775808", kMax, NumErr::Range}, {"-9223372036854775809", kMin, NumErr::Range},
  };
  for (auto& c : ints) {
    int64_t v = 99;
    EXPECT_EQ(common::ParseInt64(c.in, v), c.err) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
    // The OrZero form drops the clamped limit too: "9223372036854775808" gives kMax with Range
    // from ParseInt64 but 0 here.
    EXPECT_EQ(common::ParseInt64OrZero(c.in), c.err == NumErr::None ? c.value : 0) << c.in;
  }
  // The unsigned parser takes no sign at all, so "+1" is a syntax error here although the signed
  // one accepts "+7".
  struct UintCase {
    std::string in;
    uint64_t value;
    NumErr err;
  } uints[] = {
      {"18446744073709551615", 18446744073709551615ull, NumErr::None},
      {"18446744073709551616", 18446744073709551615ull, NumErr::Range},
      {"+1", 0, NumErr::Syntax},
      {"-1", 0, NumErr::Syntax},
      {"12", 12, NumErr::None},
  };
  for (auto& c : uints) {
    uint64_t v = 99;
    EXPECT_EQ(common::ParseUint64(c.in, v), c.err) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }
}

// The kernel's files print plain decimals; the command outputs and limits files are read with the C
// library's wider syntax. Where the two differ is what this table pins down.
TEST(Numbers, DecimalAndCLibraryFloatSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    NumErr decimal;
    NumErr clib;
    double value;  // of whichever accepts it
  } cases[] = {
      {"12.5", NumErr::None, NumErr::None, 12.5},     {"-0.25", NumErr::None, NumErr::None, -0.25},
      {"+.5", NumErr::None, NumErr::None, 0.5},       {"1e3", NumErr::None, NumErr::None, 1000},
      {"inf", NumErr::None, NumErr::None, inf},       {"-Infinity", NumErr::None, NumErr::None, -inf},
      {"0x10", NumErr::Syntax, NumErr::None, 16},     {"0x1p-2", NumErr::Syntax, NumErr::None, 0.25},
      {"1e400", NumErr::Range, NumErr::Range, 0},     {"-1e400", NumErr::Range, NumErr::Range, 0},
      {"1e-400", NumErr::Range, NumErr::None, 0},     {"", NumErr::Syntax, NumErr::Syntax, 0},
      {" 1", NumErr::Syntax, NumErr::Syntax, 0},      {"1 ", NumErr::Syntax, NumErr::Syntax, 0},
      {"1.5x", NumErr::Syntax, NumErr::Syntax, 0},    {std::string("1\0", 2), NumErr::Syntax, NumErr::Syntax, 0},
  };
  for (auto& c : cases) {
    // The two parsers treat their output differently on an error: ParseDecimal sets it to 0,
    // ParseFloat leaves the 7. For "1e-400" ParseDecimal reports Range, while ParseFloat accepts
    // it as 0.
    double d = 7, f = 7;
    EXPECT_EQ(common::ParseDecimal(c.in, d), c.decimal) << c.in;
    EXPECT_EQ(d, c.decimal == NumErr::None ? c.value : 0) << c.in;
    EXPECT_EQ(common::ParseFloat(c.in, f), c.clib) << c.in;
    EXPECT_EQ(f, c.clib == NumErr::None ? c.value : 7) << c.in;  // left alone on an error
    EXPECT_EQ(common::ParseFloatOrZero(c.in), c.clib == NumErr::None ? c.value : 0) << c.in;
  }
  // NaN compares unequal to itself, so it cannot be a row of the table, whose values are checked
  // with EXPECT_EQ.
  double nan = 0;
  EXPECT_EQ(common::ParseFloat("nan", nan), NumErr::None);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(Numbers, ErrorTexts) {
  EXPECT_EQ(common::NumErrText("x", NumErr::Syntax), "parsing \"x\": invalid syntax");
  // The longer form puts the name of the calling function and a colon in front of the same text.
  EXPECT_EQ(common::NumErrText("strconv.Atoi", "99999999999999999999", NumErr::Range),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
}

}  // namespace
