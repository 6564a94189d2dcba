/*
 * These tests pin the JSON text form of a MetricValue in both directions. The encoder is compared
 * byte for byte with literal lines, the decoder is fed well-formed and malformed lines, and one
 * test chains the two. The sample helper builds the inputs, and the tables hold one behaviour per
 * row, so a new rule is usually a new row. Failure shows differently on each side: the encoder
 * returns an empty string, while the decoder returns a status with a message.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "agent/sample/metric_json.h"

using agent::sample::DecodeMetricLine;
using agent::sample::EncodeMetricLine;
using agent::sample::MetricValue;

namespace {
// Sets all seven fields, also to empty or zero values, so an expected line shows which values the
// encoder leaves out, not which setters were skipped.
MetricValue sample(const std::string& metric, const std::string& endpoint, const std::string& tags, double v,
                   int64_t ts, const std::string& type, int64_t freq) {
  MetricValue m;
  m.set_metric(metric);
  m.set_endpoint(endpoint);
  m.set_tags(tags);
  m.set_value(v);
  m.set_timestamp(ts);
  m.set_metrictype(type);
  m.set_frequency(freq);
  return m;
}
}  // namespace

// Empty strings and zeros vanish from the line, so a sample with nothing set becomes {}. Numbers
// switch to exponent form below 1e-6 and from 1e21 on: 1e-6 is written 0.000001 but 1e-7 stays
// 1e-7, and 1e20 is written out in full.
TEST(MetricLine, EncodesExactBytes) {
  struct Case {
    MetricValue m;
    std::string want;
  } cases[] = {
      {sample("sys.host.cpu.usage", "10.0.0.1", "cpu=cpu0", 12.3, 1700000000, "gauge", 60),
       R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0","Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})"},
      {sample("m", "", "", 0, 0, "", 0), R"({"Metric":"m"})"},
      {sample("", "", "", 0, 0, "", 0), "{}"},
      {sample("m", "", "", -0.0, -5, "", -1), R"({"Metric":"m","Timestamp":-5,"Frequency":-1})"},  // -0 counts as zero
      {sample("tiny", "", "", 1e-7, 0, "", 0), R"({"Metric":"tiny","Value":1e-7})"},
      {sample("m", "", "", 1e-6, 0, "", 0), R"({"Metric":"m","Value":0.000001})"},
      {sample("m", "", "", -2.5e-300, 0, "", 0), R"({"Metric":"m","Value":-2.5e-300})"},
      {sample("huge", "", "", 1e21, 0, "", 0), R"({"Metric":"huge","Value":1e+21})"},
      {sample("m", "", "", 1e20, 0, "", 0), R"({"Metric":"m","Value":100000000000000000000})"},
      {sample("m", "", "", 0.1 + 0.2, 0, "", 0), R"({"Metric":"m","Value":0.30000000000000004})"},
      {sample("a<b>&c", "", "mount=/data,名字=磁盘", 1, 0, "gauge", 0),
       R"({"Metric":"a\u003cb\u003e\u0026c","Tags":"mount=/data,名字=磁盘","Value":1,"MetricType":"gauge"})"},
      {sample("q\"\\\n\t\r\x01\b\f", "", "", 0, 0, "", 0), R"({"Metric":"q\"\\\n\t\r\u0001\u0008\u000c"})"},
      // invalid UTF-8 is replaced, the line separators escaped
      {sample("\xE4\xB8\xAD\xff\xE2\x80\xA8", "", "", 0, 0, "", 0), R"({"Metric":"中\ufffd\u2028"})"},
  };
  for (auto& c : cases) EXPECT_EQ(EncodeMetricLine(c.m), c.want);
  // JSON has no form for NaN or infinity, so the whole line is given up, although the metric name
  // and timestamp could be encoded.
  for (double bad : {double(NAN), double(INFINITY), -double(INFINITY)}) EXPECT_EQ(EncodeMetricLine(sample("m", "", "", bad, 1, "", 0)), "");
}

TEST(MetricLine, RoundTrips) {
  // The value needs all 17 significant digits; a shorter text would decode to a different double.
  MetricValue in = sample("sys.host.disk.df.used", "10.0.0.1", "device=sda1,mount=/data", 0.30000000000000004,
                          1700000000, "gauge", 60);
  MetricValue out;
  ASSERT_TRUE(DecodeMetricLine(EncodeMetricLine(in), &out).ok());
  // Comparing the serialized bytes covers all fields at once, including the exact bits of the
  // value.
  EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());
}

// Keys match whatever their case, and when two keys name the same field the later one wins, even
// over an exact match. Unknown keys are skipped, and null leaves a field at its default. An
// integer field refuses 1.5 and 1e3 alike, and 9223372036854775808, one above the int64 maximum.
TEST(MetricLine, DecodesWithGoRules) {
  struct Case {
    std::string line;
    bool ok;
    std::string metric;
    double value;
    int64_t ts;
  } cases[] = {
      {R"({"metric":"a","VALUE":1.5,"timeStamp":10})", true, "a", 1.5, 10},
      {R"({"Metric":"exact","metric":"later wins"})", true, "later wins", 0, 0},
      {R"({"metric":"first","Metric":"exact later"})", true, "exact later", 0, 0},
      {R"({"Metric":"a","Unknown":{"x":[1,2]},"Value":2})", true, "a", 2, 0},
      {R"({"Metric":null,"Value":null})", true, "", 0, 0},
      {R"({"Value":3,"Timestamp":9223372036854775807})", true, "", 3, 9223372036854775807},
      {R"(  {"Value":1e-7}  )", true, "", 1e-7, 0},
      {"{\"Tag\xC5\xBF\":\"k=v\",\"Metric\":\"long s folds to s\"}", true, "long s folds to s", 0, 0},
      {"null", true, "", 0, 0},
      {R"({"Value":"1.5"})", false, "", 0, 0},
      {R"({"Metric":5})", false, "", 0, 0},
      {R"({"Timestamp":1.5})", false, "", 0, 0},
      {R"({"Timestamp":1e3})", false, "", 0, 0},
      {R"({"Timestamp":9223372036854775808})", false, "", 0, 0},
      {R"({"Frequency":true})", false, "", 0, 0},
      {R"({"Value":1e999})", false, "", 0, 0},
      {R"([{"Metric":"a"}])", false, "", 0, 0},
      {R"("text")", false, "", 0, 0},
      {"", false, "", 0, 0},
      {R"({"Metric":"a"} x)", false, "", 0, 0},
      {R"({"Metric":"a",})", false, "", 0, 0},
      {R"({"Metric":"a")", false, "", 0, 0},
  };
  for (auto& c : cases) {
    MetricValue m;
    // The old name must be gone after a successful decode: rows such as null expect an empty
    // metric, so decoding has to reset the message and not merge into it.
    m.set_metric("stale");
    auto st = DecodeMetricLine(c.line, &m);
    EXPECT_EQ(st.ok(), c.ok) << c.line << ": " << st.message();
    // A refused line only has to give a reason; what is left in the message is not checked.
    if (!c.ok) {
      EXPECT_FALSE(st.message().empty());
      continue;
    }
    EXPECT_EQ(m.metric(), c.metric) << c.line;
    EXPECT_EQ(m.value(), c.value) << c.line;
    EXPECT_EQ(m.timestamp(), c.ts) << c.line;
  }
  MetricValue m;
  EXPECT_EQ(DecodeMetricLine(R"({"Value":"1.5"})", &m).message(),
            "json: cannot unmarshal string into Go struct field TransferRequest_MetricValue.Value of type float64");
  EXPECT_EQ(DecodeMetricLine("", &m).message(), "unexpected end of JSON input");
  // The table has no column for tags, so this checks separately that the key spelled with a long s
  // really filled the field.
  ASSERT_TRUE(DecodeMetricLine("{\"Tag\xC5\xBF\":\"k=v\"}", &m).ok());
  EXPECT_EQ(m.tags(), "k=v");
}
