/*
 * Pins the text form of one sample, a JSON object on a single line, from both directions.
 * encodeLine is checked against exact bytes and for refusing values that JSON cannot hold,
 * decodeLine for its tolerance of key case and unknown keys and for the input it must reject. One
 * test joins the two into a round trip. Two helpers build a message and encode it, so a test
 * states just its input and the result it wants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/cache/linecodec.h"

using agent::cache::decodeLine;
using agent::cache::encodeLine;
using agent::funcs::MetricValue;

namespace {
// Arguments follow the key order of the encoded line; a 0 or an empty string stands for a field
// the encoder leaves out.
MetricValue sample(const std::string& metric, const std::string& endpoint, const std::string& tags, double value,
                   int64_t ts, const std::string& type, int64_t freq) {
  MetricValue m;
  m.set_metric(metric);
  m.set_endpoint(endpoint);
  m.set_tags(tags);
  m.set_value(value);
  m.set_timestamp(ts);
  m.set_metrictype(type);
  m.set_frequency(freq);
  return m;
}
// A failed encode is recorded without stopping the caller, which then goes on with whatever out
// holds.
std::string encode(const MetricValue& m) {
  std::string out;
  EXPECT_TRUE(encodeLine(m, out));
  return out;
}
}  // namespace

// The whole line is compared, so key order, number format and escaping are fixed too. Among the
// cases 1e-6 and 1e20 are written plain, while 1e-7 and 1e21 take an exponent.
TEST(SpoolLine, ExactBytes) {
  struct Case {
    const char* name;
    MetricValue in;
    const char* want;
  } cases[] = {
      {"full", sample("sys.host.cpu.usage", "10.0.0.1", "cpu=cpu0", 12.3, 1700000000, "gauge", 60),
       R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0","Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"},
      {"zero values left out", sample("m", "", "", 0, 0, "", 0), R"({"Metric":"m"})"},
      {"all zero", sample("", "", "", 0, 0, "", 0), "{}"},
      {"negative zero is zero", sample("m", "", "", -0.0, 0, "", 0), R"({"Metric":"m"})"},
      {"small value in exponent form", sample("m", "", "", 1e-7, 0, "", 0), R"({"Metric":"m","Value":1e-7})"},
      {"threshold stays plain", sample("m", "", "", 1e-6, 0, "", 0), R"({"Metric":"m","Value":0.000001})"},
      {"large value", sample("m", "", "", 1e21, 0, "", 0), R"({"Metric":"m","Value":1e+21})"},
      {"below large threshold", sample("m", "", "", 1e20, 0, "", 0), R"({"Metric":"m","Value":100000000000000000000})"},
      {"tiny exponent", sample("m", "", "", -2.5e-300, 0, "", 0), R"({"Metric":"m","Value":-2.5e-300})"},
      {"whole number", sample("m", "", "", 42, 0, "", 0), R"({"Metric":"m","Value":42})"},
      {"shortest round trip", sample("m", "", "", 0.1 + 0.2, 0, "", 0), R"({"Metric":"m","Value":0.30000000000000004})"},
      {"negative ints", sample("m", "", "", 0, -5, "", -1), R"({"Metric":"m","Timestamp":-5,"Frequency":-1})"},
      {"html characters escaped", sample("a<b>&c", "", "k=<v>", 1, 0, "", 0),
       R"({"Metric":"a\u003cb\u003e\u0026c","Tags":"k=\u003cv\u003e","Value":1})"},
      {"quotes, backslash, controls", sample("q\"\\\n\t\r\x01\b\f", "", "", 0, 0, "", 0),
       R"({"Metric":"q\"\\\n\t\r\u0001\b\f"})"},
      {"utf-8 kept, invalid replaced, line separators escaped",
       sample("\xE4\xB8\xAD\xff\xE2\x80\xA8", "", "", 0, 0, "", 0), R"({"Metric":"中\ufffd\u2028"})"},
  };
  for (auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.name;
}

TEST(SpoolLine, NonFiniteValueIsNotEncoded) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // Preloaded text shows that a refused sample leaves the output string as it was, with no
    // half-written line in it.
    std::string out = "keep";
    EXPECT_FALSE(encodeLine(sample("m", "", "", v, 0, "", 0), out));
    EXPECT_EQ(out, "keep");
  }
}

// The doubles include the lowest finite one, the smallest positive one and 0.30000000000000004,
// which needs 17 digits. The largest int64 would change if it passed through a double on the way.
TEST(SpoolLine, RoundTrips) {
  MetricValue values[] = {
      sample("sys.host.cpu.usage", "10.0.0.1", "cpu=cpu0,a=<&>", 12.3, 1700000000, "gauge", 60),
      sample("m", "", "", 1e-7, 0, "", 0),
      sample("m", "e", "", 0.30000000000000004, 9223372036854775807LL, "counter", 1),
      sample("m\"\\\n\xE4\xB8\xAD", "", "", -1.7976931348623157e308, 0, "", 0),
      sample("m", "", "", 5e-324, 0, "", 0),
  };
  for (auto& m : values) {
    std::string line = encode(m);
    MetricValue back;
    std::string err;
    ASSERT_TRUE(decodeLine(line, back, &err)) << line << ": " << err;
    // Comparing serialized bytes covers every field at once and tells apart doubles that print
    // alike.
    EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString()) << line;
  }
}

// Tags2 checks that a key must match in full: it starts like Tags but must not replace the "t".
TEST(SpoolLine, DecodeMatchesKeysWithoutCaseAndIgnoresOthers) {
  MetricValue m;
  ASSERT_TRUE(decodeLine(R"({"metric":"a","ENDPOINT":"e","tags":"t","vAlUe":1.5,"timestamp":7,"metrictype":"gauge",)"
                         R"("frequency":60,"extra":[1,2],"Tags2":"x"})",
                         m));
  EXPECT_EQ(m.metric(), "a");
  EXPECT_EQ(m.endpoint(), "e");
  EXPECT_EQ(m.tags(), "t");
  EXPECT_EQ(m.value(), 1.5);
  EXPECT_EQ(m.timestamp(), 7);
  EXPECT_EQ(m.metrictype(), "gauge");
  EXPECT_EQ(m.frequency(), 60);

  // null leaves the field unset
  ASSERT_TRUE(decodeLine(R"({"Metric":null,"Value":null,"Timestamp":3})", m));
  // The message still held "a" and 1.5 from the decode above, so these defaults also show that old
  // contents do not survive a new decode.
  EXPECT_EQ(m.metric(), "");
  EXPECT_EQ(m.value(), 0);
  EXPECT_EQ(m.timestamp(), 3);
}

TEST(SpoolLine, DecodeRejects) {
  const char* bad[] = {
      "",                                   // empty line (a sample that could not be encoded)
      "not json",
      R"({"Metric":"a")",                    // cut short
      "[1,2]",                              // not an object
      R"({"Metric":5})",                     // wrong type
      R"({"Value":"1.5"})",
      R"({"Timestamp":1.5})",                // not an integer
      R"({"Frequency":"60"})",
      R"({"Timestamp":9223372036854775808})",  // out of range
      R"({"Metric":"a"} trailing)",
  };
  for (const char* line : bad) {
    MetricValue m;
    std::string err;
    EXPECT_FALSE(decodeLine(line, m, &err)) << line;
    EXPECT_FALSE(err.empty()) << line;
  }
}
