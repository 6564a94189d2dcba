#include <gtest/gtest.h>

#include <cmath>

#include "agent/http/decode.h"
#include "agent/http/server.h"

using namespace agent::http;

TEST(DecodeSamples, NumericTextAndErrors) {
  struct Case {
    const char* body;
    bool numericOk;
    const char* field;     // field of the first type error ("" when none or syntax)
    const char* jsonType;  // JSON type of the first type error
  } cases[] = {
      {R"([{"Metric":"a.b.c","Endpoint":"h","Value":1.5,"Timestamp":10}])", true, "", ""},
      {R"([{"metric":"a","ENDPOINT":"h","value":2}])", true, "", ""},
      {R"([{"Metric":"a","Endpoint":"h","Value":"12"}])", false, "Value", "string"},
      {R"([{"Metric":"a","Endpoint":"h","Value":12},{"Value":"13"}])", false, "Value", "string"},
      {R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":"10"}])", false, "Timestamp", "string"},
      {R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":1.5}])", false, "Timestamp", "number 1.5"},
      {R"({"Metric":"a"})", false, "", "object"},
      {R"([{"Metric":)", false, "", ""},
      {R"(null)", true, "", ""},
      {R"([null])", true, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<NumericSample> out;
    auto err = DecodeNumericSamples(c.body, out);
    EXPECT_EQ(!err.failed, c.numericOk) << c.body;
    if (err.failed) {
      EXPECT_EQ(err.field, c.field) << c.body;
      EXPECT_EQ(err.jsonType, c.jsonType) << c.body;
    }
  }
}

TEST(DecodeSamples, KeysMatchExactlyFirstThenWithoutCase) {
  std::vector<NumericSample> out;
  auto err = DecodeNumericSamples(R"([{"metric":"low","Metric":"exact","VALUE":3,"tags":"a=b"}])", out);
  ASSERT_FALSE(err.failed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].metric(), "exact");
  EXPECT_EQ(out[0].value(), 3);
  EXPECT_EQ(out[0].tags(), "a=b");

  // Letters that fold onto ASCII ones match too (LONG S for "s", KELVIN SIGN for "k").
  err = DecodeNumericSamples("[{\"Metric\":\"m\",\"Tag\xC5\xBF\":\"k=v\",\"Value\":1}]", out);
  ASSERT_FALSE(err.failed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tags(), "k=v");
}

TEST(DecodeSamples, TextSamplesRefuseNumbers) {
  std::vector<TextSample> out;
  EXPECT_FALSE(DecodeTextSamples(R"([{"Metric":"a","Endpoint":"h","Value":"12","Timestamp":5}])", out).failed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value(), "12");
  EXPECT_EQ(out[0].timestamp(), 5);
  EXPECT_TRUE(DecodeTextSamples(R"([{"Value":"12"},{"Value":13}])", out).failed);
}

TEST(DecodeTransferRequest, FieldsAndErrors) {
  telvar3::TransferRequest req;
  auto err = DecodeTransferRequest(
      R"({"sessionid":"s1","Ip":"1.2.3.4","Token":"t","MetricValues":[{"Metric":"a.b.c","Value":1,"Timestamp":9}]})",
      req);
  ASSERT_FALSE(err.failed) << err.text;
  EXPECT_EQ(req.sessionid(), "s1");
  EXPECT_EQ(req.token(), "t");
  ASSERT_EQ(req.metricvalues_size(), 1);
  EXPECT_EQ(req.metricvalues(0).timestamp(), 9);
  err = DecodeTransferRequest(R"({"MetricValues":[{"Value":"x"}]})", req);
  EXPECT_TRUE(err.failed);
  EXPECT_EQ(err.text,
            "json: cannot unmarshal string into Go struct field TransferRequest.MetricValues.Value of type float64");
  EXPECT_TRUE(DecodeTransferRequest("[1]", req).failed);
}

TEST(UploadChecks, RefusalCodesInOrder) {
  struct Case {
    const char* metric;
    const char* endpoint;
    int64_t ts;
    const char* tags;
    int local;      // code on the local upload route
    int bareMetal;  // code on the bare-metal route
  } cases[] = {
      {"app.cpu.usage", "h", 1, "", 0, 0},
      {"app_cpu_usage", "h", 1, "a=b=c", 0, 0},
      {"", "h", 1, "", 110103, 110103},
      {"a.b.c", "h|x", 1, "", 110110, 110110},
      {"a.b.c", "h\nx", 1, "", 110110, 110110},
      {"cpu.usage", "h", 1, "", 110111, 0},
      {"App.cpu.usage", "h", 1, "", 110111, 0},
      {"cpu", "h", 1, "", 110111, 0},
      {"a.b.c", "h", 0, "", 110112, 110112},
      {"a.b.c", "h", 1, "=b", 110113, 0},
      {"a.b.c", "h", 1, "a=", 110113, 0},
      {"a.b.c", "h", 1, "a:b=c", 110113, 0},
      {"a.b.c", "h", 1, "a:b", 110113, 0},
      {"a.b.c", "h", 1, "a", 110113, 0},
      {"a.b.c", "h", 1, "a=b,", 0, 0},
      {"a.b.c", "h", 1, "a=b,c", 0, 0},
  };
  for (const auto& c : cases) {
    NumericSample m;
    m.set_metric(c.metric);
    m.set_endpoint(c.endpoint);
    m.set_timestamp(c.ts);
    m.set_tags(c.tags);
    std::string msg;
    EXPECT_EQ(CheckUploadedSample(m, true, msg), c.local) << c.metric << " " << c.tags;
    EXPECT_EQ(CheckUploadedSample(m, false, msg), c.bareMetal) << c.metric << " " << c.tags;
  }
}

// The one-pass reader and the document decoder must agree on every body: samples, and for bodies
// the one-pass reader gives up on, the same error.
TEST(DecodeSamples, OnePassAndDocumentAgree) {
  const char* bodies[] = {
      R"([{"Metric":"app.a","Endpoint":"10.0.0.1","Tags":"a=b","Value":1.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60}])",
      R"([{"metric":"low","Metric":"exact","VALUE":3,"tags":"a=b"},{"Metric":"m2","Value":-7}])",
      R"([{"Metric":"a","metric":"b","Metric":"c"}])",  // a field named twice
      R"([{"Metric":"a","Metric":null}])",
      R"([{"Metric":"m","Value":18446744073709551615,"Timestamp":-9223372036854775808}])",
      R"([{"Metric":"m","Value":1e-7,"Frequency":9223372036854775807,"Unknown":true,"Other":"x","N":null}])",
      R"([{"Metric":null,"Value":null,"Timestamp":null}, {}])",
      "[{\"Metric\":\"\\u4e2d\\n\\\"q\\\"\",\"Tag\xC5\xBF\":\"k=v\",\"Value\":2}]",
      R"([])",
      R"(  [ { "Metric" : "spaced" , "Value" : 0 } ]  )",
      // A negative zero, with the body read in one pass and through the document (an escape).
      R"([{"Metric":"m","Endpoint":"h","Value":-0},{"Metric":"n","Value":-0.0},{"Metric":"o","Value":-0e3}])",
      R"([{"Metric":"m\u0041","Endpoint":"h","Value":-0},{"Metric":"n","Value":-0.0,"Timestamp":-0}])",
      // given up by the one-pass reader: the document decoder's answer stands
      R"([{"Metric":"m","Value":"text"}])",
      R"([{"Metric":"m","Value":1,"Extra":{"nested":[1,2]}}])",
      R"([{"Metric":"m","Timestamp":1.5}])",
      R"([{"Metric":"m","Timestamp":1e3}])",
      R"([{"Metric":"m","Timestamp":9223372036854775808}])",
      R"([{"Metric":"m","Unknown":1e999}])",  // beyond a double, even where nothing reads it
      R"([{"Metric":"m","Unknown":-1e-999}])",
      R"([null,{"Metric":"m"}])",
      R"([1,{"Metric":"m"}])",
      R"([[{"Metric":"m"}]])",
      R"({"Metric":"m"})",
      R"(null)",
      R"([{"Metric":5}])",
      R"([{"Metric":"m",}])",
      R"([{"Metric":"m"}] trailing)",
      "",
  };
  auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].SerializeAsString() != b[i].SerializeAsString()) return false;
    return true;
  };
  for (const char* body : bodies) {
    std::vector<NumericSample> fastN, docN;
    auto e1 = DecodeNumericSamples(body, fastN);
    auto e2 = agent::http::detail::DecodeNumericSamplesFromDocument(body, docN);
    EXPECT_EQ(e1.failed, e2.failed) << body;
    EXPECT_EQ(e1.text, e2.text) << body;
    EXPECT_EQ(e1.field, e2.field) << body;
    EXPECT_TRUE(same(fastN, docN)) << body;

    // The one-pass encoder takes exactly the bodies the one-pass reader takes, and writes, byte for
    // byte, the sample fields of a request holding the decoded samples.
    agent::sample::EncodedSamples enc;
    int missing = 0;
    if (EncodeNumericSamples(body, enc, missing)) {
      telvar3::TransferRequest r;
      int lacking = 0;
      for (const auto& m : docN) {
        *r.add_metricvalues() = m;
        if (m.metric().empty() || m.endpoint().empty()) ++lacking;
      }
      EXPECT_EQ(enc.wire, r.SerializeAsString()) << body;
      EXPECT_EQ(enc.count, static_cast<int>(docN.size())) << body;
      EXPECT_EQ(missing, lacking) << body;
      std::vector<NumericSample> back;
      EXPECT_TRUE(enc.ForFirst(enc.count, [&back](const NumericSample& m) { back.push_back(m); })) << body;
      EXPECT_TRUE(same(back, docN)) << body;
    } else {
      EXPECT_TRUE(enc.wire.empty() && enc.count == 0 && missing == 0) << body;
    }

    std::vector<TextSample> fastT, docT;
    e1 = DecodeTextSamples(body, fastT);
    e2 = agent::http::detail::DecodeTextSamplesFromDocument(body, docT);
    EXPECT_EQ(e1.failed, e2.failed) << body;
    EXPECT_EQ(e1.text, e2.text) << body;
    EXPECT_TRUE(same(fastT, docT)) << body;
  }
}

// "Value":-0 is a negative zero on both paths, so the same sample gives the same wire bytes whether
// or not something in the body (an escape, a non-ASCII text) sends it through the document decoder.
TEST(DecodeSamples, NegativeZeroIsKeptOnBothPaths) {
  const std::string plain = R"([{"Metric":"a.b.c","Endpoint":"h","Value":-0,"Timestamp":10}])";
  const std::string escaped = R"([{"Metric":"a.b.\u0063","Endpoint":"h","Value":-0,"Timestamp":10}])";
  std::vector<NumericSample> a, b;
  ASSERT_FALSE(DecodeNumericSamples(plain, a).failed);
  ASSERT_FALSE(DecodeNumericSamples(escaped, b).failed);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(std::signbit(a[0].value()));
  EXPECT_TRUE(std::signbit(b[0].value()));
  EXPECT_EQ(a[0].SerializeAsString(), b[0].SerializeAsString());
  // The zero's sign is on the wire: a negative zero is not left out like +0.
  NumericSample zero;
  zero.CopyFrom(a[0]);
  zero.set_value(0);
  EXPECT_NE(a[0].SerializeAsString(), zero.SerializeAsString());
}

// Bodies are read the way the platform's services read them: invalid UTF-8 and unpaired surrogates
// inside texts become U+FFFD instead of refusing the body; a byte-order mark or nesting beyond
// 10000 levels is not JSON.
TEST(DecodeSamples, ReadLikeThePlatformServices) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string body;
    bool syntax;
    std::string tags;  // tags of the one sample, when it decodes
  } cases[] = {
      {"[{\"Metric\":\"a\",\"Endpoint\":\"h\",\"Value\":1,\"Tags\":\"k=\xff\"}]", false, "k=" + fffd},
      {"[{\"Metric\":\"a\",\"Endpoint\":\"h\",\"Value\":1,\"Tags\":\"k=\xc3\"}]", false, "k=" + fffd},
      {R"([{"Metric":"a","Endpoint":"h","Value":1,"Tags":"k=\ud800"}])", false, "k=" + fffd},
      {"[{\"Metric\":\"a\",\"Endpoint\":\"h\",\"Value\":1,\"Ta\xffgs\":\"x\"}]", false, ""},
      {"\xEF\xBB\xBF[{\"Metric\":\"a\",\"Endpoint\":\"h\",\"Value\":1}]", true, ""},
      {"[{\"Metric\":\"a\",\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}]", true, ""},
      {"[{\"Metric\":\"a\",\"x\":" + std::string(9998, '[') + std::string(9998, ']') + "}]", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<NumericSample> out;
    auto err = DecodeNumericSamples(c.body, out);
    EXPECT_EQ(err.syntax, c.syntax) << c.body.substr(0, 80) << ": " << err.text;
    if (c.syntax) continue;
    EXPECT_FALSE(err.failed) << c.body.substr(0, 80) << ": " << err.text;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tags(), c.tags);
  }

  telvar3::TransferRequest req;
  ASSERT_FALSE(DecodeTransferRequest("{\"SessionId\":\"s\xc3\",\"MetricValues\":[{\"Endpoint\":\"h\xff\"}]}", req).failed);
  EXPECT_EQ(req.sessionid(), "s" + fffd);
  ASSERT_EQ(req.metricvalues_size(), 1);
  EXPECT_EQ(req.metricvalues(0).endpoint(), "h" + fffd);
  telvar3::HeartbeatAliveRequest hb;
  ASSERT_FALSE(DecodeHeartbeatAliveRequest("{\"Ip\":\"10.0.0.1\xff\",\"Count\":3}", hb).failed);
  EXPECT_EQ(hb.ip(), "10.0.0.1" + fffd);
  EXPECT_EQ(hb.count(), 3);

  // The texts of syntax errors are the services' own.
  std::vector<NumericSample> out;
  EXPECT_EQ(DecodeNumericSamples(R"([{"Metric":)", out).text, "unexpected end of JSON input");
}

// A key names a field only when the whole key matches: a NUL inside it (\u0000) does not end it.
TEST(DecodeSamples, KeyWithNulIsNotAFieldName) {
  std::vector<NumericSample> out;
  auto err = DecodeNumericSamples(R"([{"Metric":"a","Endpoint":"h","Value":2,"value\u0000x":"12"}])", out);
  ASSERT_FALSE(err.failed) << err.text;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].value(), 2);

  telvar3::TransferRequest req;
  err = DecodeTransferRequest(R"({"Ip\u0000":"x","metricvalues\u0000":5,"MetricValues":[{"Metric":"a"}]})", req);
  ASSERT_FALSE(err.failed) << err.text;
  EXPECT_EQ(req.ip(), "");
  EXPECT_EQ(req.metricvalues_size(), 1);

  telvar3::HeartbeatAliveRequest hb;
  EXPECT_FALSE(DecodeHeartbeatAliveRequest(R"({"Count\u0000":"x","count":4})", hb).failed);
  EXPECT_EQ(hb.count(), 4);
}

// Integer fields take integers as written: a fraction or an exponent is a wrong type even when the
// value is whole, as in the configuration file.
TEST(DecodeSamples, IntegerFieldsRefuseFractionAndExponentForms) {
  struct Case {
    const char* value;     // written into an integer field
    const char* jsonType;  // "" when accepted
  } cases[] = {
      {"1000", ""},
      {"-0", ""},
      {"1.0", "number 1"},
      {"1e3", "number 1000"},
      {"1E3", "number 1000"},
      {"1000.000", "number 1000"},
      {"1e+0", "number 1"},
      {"-2.0", "number -2"},
      {"1.5", "number 1.5"},
  };
  for (const auto& c : cases) {
    const bool ok = !*c.jsonType;
    const std::string v = c.value;
    for (const char* field : {"Timestamp", "Frequency"}) {
      std::vector<NumericSample> num;
      auto err = DecodeNumericSamples(R"([{"Metric":"a","Endpoint":"h","Value":1,")" + std::string(field) + "\":" + v + "}]", num);
      EXPECT_EQ(!err.failed, ok) << field << " " << v;
      if (!ok) {
        EXPECT_EQ(err.field, field) << v;
        EXPECT_EQ(err.jsonType, c.jsonType) << v;
      }
      telvar3::TransferRequest req;
      err = DecodeTransferRequest(R"({"Token":"t","MetricValues":[{"Metric":"a.b.c",")" + std::string(field) + "\":" + v + "}]}", req);
      EXPECT_EQ(!err.failed, ok) << "upload " << field << " " << v;
      if (!ok) {
        EXPECT_EQ(err.text, std::string("json: cannot unmarshal ") + c.jsonType +
                                " into Go struct field TransferRequest.MetricValues." + field + " of type int64");
      }
    }
    std::vector<TextSample> text;
    EXPECT_EQ(!DecodeTextSamples(R"([{"Metric":"a","Value":"x","Timestamp":)" + v + "}]", text).failed, ok) << v;
    telvar3::HeartbeatAliveRequest hb;
    EXPECT_EQ(!DecodeHeartbeatAliveRequest(R"({"Count":)" + v + "}", hb).failed, ok) << v;
  }
}

// The usual push body goes the one-pass way; what it cannot take is left whole to the document
// decoder. Bytes that are not sample fields are refused when read back.
TEST(EncodeSamples, TheUsualBodyIsEncodedInOnePass) {
  struct Case {
    const char* body;
    bool onePass;
    int samples;
  } cases[] = {
      {R"([{"Metric":"a.b.c","Endpoint":"h","Value":1.5,"Timestamp":10,"Tags":"k=v"},{"Metric":"x","Endpoint":"h"}])", true, 2},
      {R"([])", true, 0},
      {"[{\"Metric\":\"a\\u00e9\",\"Endpoint\":\"h\"}]", false, 0},  // an escape
      {R"([{"Metric":"a","Endpoint":"h","Value":"1"}])", false, 0},       // a text value
  };
  for (const auto& c : cases) {
    agent::sample::EncodedSamples enc;
    int missing = 0;
    EXPECT_EQ(EncodeNumericSamples(c.body, enc, missing), c.onePass) << c.body;
    EXPECT_EQ(enc.count, c.samples) << c.body;
  }
  agent::sample::EncodedSamples enc;
  int missing = 0;
  ASSERT_TRUE(EncodeNumericSamples(R"([{"Metric":"a","Endpoint":"h"},{"Metric":"b","Endpoint":"h"}])", enc, missing));
  int seen = 0;
  EXPECT_TRUE(enc.ForFirst(1, [&seen](const NumericSample& m) { seen += m.metric() == "a"; }));
  EXPECT_EQ(seen, 1) << "only the first sample is read";
  enc.wire.resize(enc.wire.size() - 1);  // the last sample cut short
  EXPECT_FALSE(enc.ForFirst(2, [](const NumericSample&) {}));
  enc.wire = std::string("\x0a\x01x");  // a session id, not a sample
  EXPECT_FALSE(enc.ForFirst(1, [](const NumericSample&) {}));
}
