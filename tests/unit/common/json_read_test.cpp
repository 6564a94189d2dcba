/*
 * Checks JSON reading from raw text up to typed records: the syntax check and its exact error
 * texts, the repair of bad strings, key lookup, and the decoding of arrays and their members. The
 * record tests go through readSamples, which parses a text, walks the array and fills a Sample
 * from each element. One JsonErr is passed through all those steps and keeps the first type error,
 * so decoding can carry on after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.h"

using common::JsonErr;

// Input that stops inside a literal or a number is reported as an unexpected space, as for "tru"
// and "1.", while input that stops inside an object, array or string gives "unexpected end of JSON
// input". In "01" the zero is already a complete number, so the 1 counts as text after the
// top-level value.
TEST(CheckJsonSyntax, ErrorTextsOfEachState) {
  // An empty err means the text is valid. Nesting is allowed to a depth of 10000: that many
  // brackets pass, and the 10001st is the one reported.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      // Valid documents.
      {"{}", ""},
      {" [1, -0, 2.5e-3, 1E+9, \"x\", true, false, null, {\"a\": []}] \n", ""},
      {"\"\\ud800 \\/ \\\" \xff\"", ""},
      {std::string(10000, '[') + std::string(10000, ']'), ""},
  };
  // The text is shortened in the failure message because the nesting cases run to thousands of
  // brackets.
  for (auto& c : cases) EXPECT_EQ(common::CheckJsonSyntax(c.text), c.err) << c.text.substr(0, 40);
}

TEST(ParseJson, InvalidTextsBecomeReplacementCharacters) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // truncated sequence: one per byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9 \\u00e9\"", "caf\xC3\xA9 \xC3\xA9"},
  };
  for (auto& c : cases) {
    JsonErr err;
    nlohmann::json v;
    ASSERT_TRUE(common::ParseJson(c.text, v, err)) << c.text << ": " << err.Text();
    EXPECT_EQ(v.get<std::string>(), c.want) << c.text;
  }
  JsonErr err;
  nlohmann::json v;
  EXPECT_FALSE(common::ParseJson("[1,", v, err));
  EXPECT_EQ(err.kind(), JsonErr::Kind::kSyntax);
  EXPECT_EQ(err.Text(), "unexpected end of JSON input");
}

// Without an exact match the last key that matches regardless of case wins: "size" gives 2 from
// "SIZE", and "Name" gives 4 from "NAME". The document has to be an ordered_json for this, since a
// plain json sorts its keys and would put "SIZE" before "Size".
TEST(FindKey, ExactKeyFirstThenCaseInsensitive) {
  auto doc = nlohmann::ordered_json::parse(R"({"Size": 1, "SIZE": 2, "name": 3, "NAME": 4, "o": null})");
  struct Case {
    const char* key;
    int want;  // -1: absent
  } cases[] = {{"size", 2}, {"Size", 1}, {"SIZE", 2}, {"name", 3}, {"Name", 4}, {"nam", -1}, {"names", -1}};
  for (auto& c : cases) {
    auto* v = common::FindKey(doc, c.key);
    if (c.want < 0) {
      EXPECT_EQ(v, nullptr) << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_EQ(v->get<int>(), c.want) << c.key;
    }
  }
  ASSERT_NE(common::FindKey(doc, "o"), nullptr);  // present as null: found, reads as absent
  // A value that is not an object simply has no such key, so the lookup gives null.
  EXPECT_EQ(common::FindKey(nlohmann::json::array(), "a"), nullptr);
}

// A key names the field spelled as it is, wherever that field stands, else the first that matches
// without regard to case.
TEST(FieldIndex, ExactNameFirstThenTheFirstCaseInsensitiveOne) {
  struct Named {
    const char* name;
  };
  const Named fields[] = {{"Key"}, {"key"}, {"Metric"}, {"MetricType"}};
  struct Case {
    const char* key;
    // Position in fields, or -1 when nothing matches. The whole name has to match: neither the
    // shorter "Metri" nor the longer "MetricTypes" finds a field.
    int want;
  } cases[] = {
      {"Key", 0},    {"key", 1},        {"KEY", 0},      {"\xE2\x84\xAA" "ey", 0},  // KELVIN SIGN
      {"metric", 2}, {"METRICTYPE", 3}, {"Metri", -1},   {"MetricTypes", -1},
      {"", -1},
  };
  for (auto& c : cases) EXPECT_EQ(common::FieldIndex(c.key, fields), c.want) << c.key;
  EXPECT_EQ(common::FieldIndex("Key", std::vector<Named>{}), -1);
}

// Equal keys may differ in byte length, as the KELVIN SIGN takes three bytes against one for "k",
// so a length comparison cannot rule out a match. Folding reaches only letters that map onto
// ASCII: é and É differ just in case and still do not match.
TEST(KeyEqualFold, AsciiAndTheLettersThatFoldOntoIt) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"deviceName", "DEVICENAME", true}, {"deviceName", "devicename", true}, {"a_b", "A_B", true},
      {"\xE2\x84\xAA" "ey", "key", true},  // KELVIN SIGN
      {"\xC5\xBF" "ize", "SIZE", true},    // LONG S
      {"\xC4\xB0" "p", "ip", true},        // capital I with dot
      {"\xC4\xB1" "p", "IP", true},        // dotless i
      {"key", "keys", false}, {"a_b", "a-b", false}, {"\xC3\xA9", "\xC3\x89", false},
  };
  for (auto& c : cases) EXPECT_EQ(common::KeyEqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

// A list of records read the way an HTTP handler reads pushed samples.
struct Sample {
  std::string Metric;
  double Value = 0;
  int64_t Timestamp = 0;
  std::vector<std::string> Tags;
};

// Gives an empty list on a syntax error. After a type error the list can still hold records,
// including the one with the bad member, so a caller has to look at err as well as at the list.
static std::vector<Sample> readSamples(const std::string& text, JsonErr& err) {
  std::vector<Sample> out;
  nlohmann::json doc;
  if (!common::ParseJson(text, doc, err)) return out;
  common::DecodeArray(doc, "[]funcs.MetricValue", err, [&](const nlohmann::json& e) {
    Sample s;
    // The short name appears in errors about a member, as in "MetricValue.Value", and the
    // qualified one in errors about an element that is not an object.
    if (common::DecodeRecord(e, "MetricValue", "funcs.MetricValue", err, [&](const nlohmann::json& o) {
          common::ReadString(o, "Metric", s.Metric, err);
          common::ReadDouble(o, "Value", s.Value, err);
          common::ReadInt64(o, "Timestamp", s.Timestamp, err, "int64");
          common::ReadStringList(o, "Tags", s.Tags, err);
        }))
      out.push_back(s);
  });
  return out;
}

// Two members have the wrong type: the string "2" for Value in the second record and 1.5 for
// Timestamp in the third. The first of them is the one reported. A bad member keeps its initial 0
// and the members after it are still read, so the second record has Timestamp 3.
TEST(DecodeArray, ReadsOnAfterATypeErrorAndKeepsTheFirst) {
  JsonErr err;
  auto got = readSamples(
      R"([{"metric": "a", "value": 1.5, "TAGS": ["x=1"]},
          {"Metric": "b", "Value": "2", "Timestamp": 3},
          {"Metric": "c", "Timestamp": 1.5}])",
      err);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Metric, "a");
  EXPECT_EQ(got[0].Value, 1.5);
  EXPECT_EQ(got[0].Tags, std::vector<std::string>{"x=1"});
  EXPECT_EQ(got[1].Metric, "b");
  EXPECT_EQ(got[1].Value, 0);
  EXPECT_EQ(got[1].Timestamp, 3);
  EXPECT_EQ(got[2].Metric, "c");
  EXPECT_EQ(err.kind(), JsonErr::Kind::kType);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into Go struct field MetricValue.Value of type float64");
  EXPECT_EQ(err.Value(), "string");
  EXPECT_EQ(err.Struct(), "MetricValue");
  EXPECT_EQ(err.Field(), "Value");
  EXPECT_EQ(err.Type(), "float64");
}

// An integer member refuses 1e3 although its value is whole, and the message prints it as 1000.
// The last case must pass without error: it holds the lowest int64, a null element and a large
// negative double.
TEST(DecodeArray, ErrorsOutsideAnyRecordNameTheValueType) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"Metric": "a"})", "json: cannot unmarshal object into Go value of type []funcs.MetricValue"},
      {R"(["a"])", "json: cannot unmarshal string into Go value of type funcs.MetricValue"},
      {R"([{"Tags": "a=1"}])", "json: cannot unmarshal string into Go struct field MetricValue.Tags of type []string"},
      {R"([{"Tags": [1]}])", "json: cannot unmarshal number into Go struct field MetricValue.Tags of type string"},
      {R"([{"Timestamp": 1e3}])",
       "json: cannot unmarshal number 1000 into Go struct field MetricValue.Timestamp of type int64"},
      {R"([{"Timestamp": -9223372036854775808}, null, {"Value": -1e308}])", ""},
  };
  for (auto& c : cases) {
    JsonErr err;
    readSamples(c.text, err);
    EXPECT_EQ(err.Text(), c.err) << c.text;
  }
}

// Null makes a reader return false without setting an error. Scalars keep what the caller put
// there, so defaults assigned beforehand survive, but the list loses its "x".
TEST(ReadMembers, NullLeavesValuesAndEmptiesLists) {
  auto doc = nlohmann::json::parse(R"({"s": null, "n": null, "b": null, "l": null, "r": null})");
  JsonErr err;
  std::string s = "keep";
  int64_t n = 7;
  bool b = true;
  std::vector<std::string> l{"x"};
  EXPECT_FALSE(common::ReadString(doc, "s", s, err));
  EXPECT_FALSE(common::ReadInt64(doc, "n", n, err));
  EXPECT_FALSE(common::ReadBool(doc, "b", b, err));
  EXPECT_FALSE(common::ReadStringList(doc, "l", l, err));
  // FAIL() in the callback makes the test fail if a null member is ever handed on as a record.
  EXPECT_FALSE(common::ReadRecord(doc, "r", "R", "x.R", err, [](const nlohmann::json&) { FAIL(); }));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
  EXPECT_TRUE(l.empty());
}
