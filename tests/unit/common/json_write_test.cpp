/*
 * Checks JSON output: string escaping, number formatting, the separators placed by JSONWriter, and
 * the conversion of nlohmann values and protobuf messages. The comparisons are on exact text, so
 * escapes, digits, key order and omitted fields all count. NaN and infinity have no JSON form, and
 * appending one is reported through a false return or through the writer's ok().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/json_write.h"
#include "common/proto_json.h"
#include "namesrv.pb.h"
#include "telvar3.pb.h"

using common::JSONWriter;

TEST(JSONString, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text /path", R"("plain text /path")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {std::string("\x01\b\f\n\r\t\x1f\x7f", 8), "\"\\u0001\\u0008\\u000c\\n\\r\\t\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"中文 cpu使用率", "\"中文 cpu使用率\""},
      {"\xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"\xF0\x9F\x98\x80 \xEF\xBF\xBD\""},  // emoji and a literal U+FFFD kept
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},                // cut sequence: one replacement per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                  // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},               // euro sign, valid
  };
  for (auto& c : cases) EXPECT_EQ(common::JSONString(c.in), c.want) << c.in;
}

// Exponents are used below 1e-6 and from 1e21 upwards: 1e-6 prints as 0.000001, and the double
// just below it as 9.999999999999997e-7. The exponent is not padded, so 1e-7 does not become
// 1e-07.
TEST(JSONFloat, GoShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {12.3, "12.3"},
      {-12.3, "-12.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.23e-7, "1.23e-7"},
      {-1.5e-10, "-1.5e-10"},
      {9.999999999999997e-7, "9.999999999999997e-7"},  // the double just below 1e-6
      {9.999999999999999e20, "999999999999999900000"},  // the double just below 1e21
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1700000000, "1700000000"},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_TRUE(common::AppendJSONFloat(out, c.in));
    EXPECT_EQ(out, c.want) << c.want;
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -inf}) {
    // The "x" already present shows that a refused number leaves the output untouched.
    std::string out = "x";
    EXPECT_FALSE(common::AppendJSONFloat(out, bad));
    EXPECT_EQ(out, "x");
  }
  EXPECT_EQ(common::FormatJSONFloat(-INFINITY), "-Inf");
  std::string f32;
  common::AppendJSONFloat32(f32, 0.1f);
  EXPECT_EQ(f32, "0.1");  // float32 digits, not the float64 expansion of 0.1f
}

// Exponents start earlier here than in the JSON form and have at least two digits: 999999 stays
// plain but 1e6 gives "1e+06", and 0.0001 stays plain but 0.00001 gives "1e-05".
TEST(FormatFloatV, GoPercentV) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1e6, "1e+06"},    {123456, "123456"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.000123, "0.000123"}, {999999, "999999"},
      {0.00001, "1e-05"}, {12.3, "12.3"},    {-0.0, "-0"},              {std::nan(""), "NaN"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {1e21, "1e+21"},
  };
  for (auto& c : cases) EXPECT_EQ(common::FormatFloatV(c.in), c.want) << c.want;
}

TEST(JSONWriter, PlacesSeparatorsAndKeepsKeyOrder) {
  JSONWriter w;
  w.BeginObject().Key("z").BeginArray().Int(1).Uint(18446744073709551615ull).BeginObject().Key("b").Null();
  w.EndObject().BeginArray().EndArray().EndArray().Key("a").Bool(true).Key("e").BeginObject().EndObject();
  w.Key("f").Float(2.5).Key("r").Raw("[1]").Key("<k>").String("v").EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"z":[1,18446744073709551615,{"b":null},[]],"a":true,"e":{},"f":2.5,"r":[1],"\u003ck\u003e":"v"})");

  JSONWriter bad;
  bad.BeginArray().Float(NAN).EndArray();
  // The failure is remembered past EndArray, so one look at ok() after the last call is enough.
  EXPECT_FALSE(bad.ok());
}

// An unordered_map has no fixed order, so the keys must be sorted for the output to be repeatable.
// Bytes decide: "B" (0x42) comes before "a" (0x61), "a" before "ab", and é, which starts with
// 0xC3, comes last.
TEST(JSONWriter, SortedObjectsInByteOrder) {
  std::unordered_map<std::string, int> m = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"ab", 5}};
  JSONWriter w;
  common::WriteSortedObject(w, m, [](JSONWriter& w, int v) { w.Int(v); });
  EXPECT_EQ(w.str(), "{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":4}");

  nlohmann::json j = {{"z", 1}, {"a", "<x>"}, {"m", {1.5, -2, true, nullptr, 1e-7}}, {"u", 1e21}};
  EXPECT_EQ(common::GoJSON(j), R"({"a":"\u003cx\u003e","m":[1.5,-2,true,null,1e-7],"u":1e+21,"z":1})");
  // GoJSON follows the container's own order: an ordered_json keeps z before a as inserted, while
  // the plain json above has its keys sorted.
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(common::GoJSON(o), R"({"z":1,"a":[]})");
}

// Omission works at each depth: the nested item writes only the two fields set on it, and an empty
// message gives "{}". Repeated fields become arrays of numbers or of objects.
TEST(ProtoJSON, FieldNamesInOrderZeroValuesLeftOut) {
  telvar3::HeartbeatAliveRequest hb;
  hb.set_ip("10.0.0.1");
  hb.set_sessionid("s-1");
  hb.set_timestamp(1700000000);
  EXPECT_EQ(common::ProtoJSON(hb), R"({"Ip":"10.0.0.1","SessionId":"s-1","TimeStamp":1700000000})");

  telvar3::AgentPluginsResponse pr;
  auto* it = pr.add_items();
  it->set_id(7);
  it->set_scriptname("a.sh");
  pr.add_ports(80);
  pr.add_ports(443);
  EXPECT_EQ(common::ProtoJSON(pr), R"({"Items":[{"Id":7,"ScriptName":"a.sh"}],"Ports":[80,443]})");

  telvar3::TransferRequest tr;
  tr.add_metricvalues()->set_value(1e-7);
  EXPECT_EQ(common::ProtoJSON(tr), R"({"MetricValues":[{"Value":1e-7}]})");

  // proto2: set fields show even when empty or zero; bytes are base64.
  kaltro::namesrv::NameNodeContent n;
  n.set_ip("");
  n.set_port(0);
  EXPECT_EQ(common::ProtoJSON(n), R"({"ip":"","port":0})");
  // Two bytes are 16 bits, which fill three base64 characters and need one "=" as padding.
  n.set_reserved("ab");
  EXPECT_EQ(common::ProtoJSON(n), R"({"ip":"","port":0,"reserved":"YWI="})");
  EXPECT_EQ(common::ProtoJSON(telvar3::TransferResponse()), "{}");
}

