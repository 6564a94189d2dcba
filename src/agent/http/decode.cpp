#include "agent/http/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace agent::http {

using Json = nlohmann::ordered_json;

namespace {

enum class Kind { Str, F64, I64, U32List, StrList };

// One settable field of a message: its JSON name, kind and setter.
struct Field {
  const char* name;
  Kind kind;
  std::function<void(const Json&)> set;
};

const char* goTypeName(Kind k) {
  switch (k) {
    case Kind::Str: return "string";
    case Kind::F64: return "float64";
    case Kind::I64: return "int64";
    case Kind::U32List: return "[]uint32";
    case Kind::StrList: return "[]string";
  }
  return "";
}

class Decoder {
 public:
  DecodeError err;

  void typeError(const std::string& jsonType, const std::string& structName, const std::string& path,
                 const char* goType) {
    if (err.failed) return;  // only the first one is reported
    err.failed = true;
    size_t dot = path.rfind('.');
    err.field = dot == std::string::npos ? path : path.substr(dot + 1);
    err.jsonType = jsonType;
    if (structName.empty()) {
      err.text = fmt::format("json: cannot unmarshal {} into Go value of type {}", jsonType, goType);
    } else {
      err.text = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jsonType,
                             structName, path, goType);
    }
  }

  // Assigns one JSON value to a field according to its kind.
  void assign(const Field& f, const Json& v, const std::string& structName, const std::string& path) {
    if (v.is_null()) return;
    switch (f.kind) {
      case Kind::Str:
        if (!v.is_string()) return typeError(common::JsonKindName(v), structName, path, "string");
        f.set(v);
        return;
      case Kind::F64:
        if (!v.is_number()) return typeError(common::JsonKindName(v), structName, path, "float64");
        f.set(v);
        return;
      case Kind::I64: {
        if (!v.is_number()) return typeError(common::JsonKindName(v), structName, path, "int64");
        // A number written with a fraction or an exponent is refused even when its value is whole
        // (1.0, 1e3), as the configuration loader and the platform's services do.
        if (v.is_number_float()) {
          return typeError("number " + common::detail::numberText(v.get<double>()), structName, path, "int64");
        }
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return typeError("number " + v.dump(), structName, path, "int64");
        }
        f.set(v);
        return;
      }
      case Kind::U32List:
      case Kind::StrList:
        if (!v.is_array()) return typeError(common::JsonKindName(v), structName, path, goTypeName(f.kind));
        for (const auto& e : v) {
          if (e.is_null()) continue;
          if (f.kind == Kind::StrList && !e.is_string()) {
            typeError(common::JsonKindName(e), structName, path, "string");
            continue;
          }
          if (f.kind == Kind::U32List &&
              (!e.is_number_unsigned() || e.get<uint64_t>() > std::numeric_limits<uint32_t>::max())) {
            typeError(e.is_number() ? "number " + e.dump() : common::JsonKindName(e), structName, path, "uint32");
            continue;
          }
          f.set(e);
        }
        return;
    }
  }

  // Decodes an object into the fields: exact key first, else a key equal without regard to case.
  void object(const Json& obj, const std::vector<Field>& fields, const std::string& structName,
              const std::string& prefix,
              const std::function<void(const std::string& key, const Json&)>& nested = nullptr) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& key = it.key();
      const int i = common::FieldIndex(key, fields);
      if (i >= 0) {
        const Field& match = fields[static_cast<size_t>(i)];
        assign(match, it.value(), structName, prefix + match.name);
      } else if (nested) {
        nested(key, it.value());
      }
    }
  }
};

// The parser reads the literal -0 as the integer 0 (a non-negative literal is an unsigned one),
// which would lose the sign the one-pass reader keeps: -0 stays a negative zero on the wire.
double numberValue(const Json& v) {
  if (v.type() == nlohmann::json::value_t::number_integer && v.get<int64_t>() == 0) return -0.0;
  return v.get<double>();
}

std::vector<Field> numericFields(NumericSample& m) {
  return {
      {"Metric", Kind::Str, [&m](const Json& v) { m.set_metric(v.get<std::string>()); }},
      {"Endpoint", Kind::Str, [&m](const Json& v) { m.set_endpoint(v.get<std::string>()); }},
      {"Tags", Kind::Str, [&m](const Json& v) { m.set_tags(v.get<std::string>()); }},
      {"Value", Kind::F64, [&m](const Json& v) { m.set_value(numberValue(v)); }},
      {"Timestamp", Kind::I64, [&m](const Json& v) { m.set_timestamp(v.get<int64_t>()); }},
      {"MetricType", Kind::Str, [&m](const Json& v) { m.set_metrictype(v.get<std::string>()); }},
      {"Frequency", Kind::I64, [&m](const Json& v) { m.set_frequency(v.get<int64_t>()); }},
  };
}

std::vector<Field> textFields(TextSample& m) {
  return {
      {"Metric", Kind::Str, [&m](const Json& v) { m.set_metric(v.get<std::string>()); }},
      {"Endpoint", Kind::Str, [&m](const Json& v) { m.set_endpoint(v.get<std::string>()); }},
      {"Tags", Kind::Str, [&m](const Json& v) { m.set_tags(v.get<std::string>()); }},
      {"Value", Kind::Str, [&m](const Json& v) { m.set_value(v.get<std::string>()); }},
      {"Timestamp", Kind::I64, [&m](const Json& v) { m.set_timestamp(v.get<int64_t>()); }},
  };
}

// Read the way the platform's services read bodies: their grammar and nesting limit, invalid UTF-8
// and unpaired surrogates in texts taken as U+FFFD (a pusher writing Latin-1 or GBK tags is not
// refused), and their error texts.
bool parse(const std::string& body, Json& doc, DecodeError& err) {
  common::JsonErr jerr;
  if (common::ParseJson(body, doc, jerr)) return true;
  err.failed = true;
  err.syntax = true;
  err.text = jerr.Text();
  return false;
}

// The usual push body, an array of flat objects whose known keys hold plain values of the right JSON
// type, read in one pass straight into the samples (building a JSON document costs most of a push
// request's CPU). Whatever this reader does not take on (a syntax or type error, a null or non-object
// element, a nested value, a text with an escape, a control character or a non-ASCII byte) makes it
// give up, and the document decoder below reads the body instead, so answers and error texts stay
// the same.
struct FastField {
  const char* name;
  Kind kind;
};

template <class Sample>
struct FastFields;

template <>
struct FastFields<NumericSample> {
  static constexpr FastField kAll[] = {{"Metric", Kind::Str},    {"Endpoint", Kind::Str},   {"Tags", Kind::Str},
                                       {"Value", Kind::F64},     {"Timestamp", Kind::I64},  {"MetricType", Kind::Str},
                                       {"Frequency", Kind::I64}};
  static void text(NumericSample& m, int i, std::string_view v) {
    if (i == 0) m.set_metric(v.data(), v.size());
    else if (i == 1) m.set_endpoint(v.data(), v.size());
    else if (i == 2) m.set_tags(v.data(), v.size());
    else m.set_metrictype(v.data(), v.size());
  }
  static void real(NumericSample& m, int, double v) { m.set_value(v); }
  static void integer(NumericSample& m, int i, int64_t v) {
    if (i == 4) m.set_timestamp(v);
    else m.set_frequency(v);
  }
};

template <>
struct FastFields<TextSample> {
  static constexpr FastField kAll[] = {{"Metric", Kind::Str}, {"Endpoint", Kind::Str}, {"Tags", Kind::Str},
                                       {"Value", Kind::Str},  {"Timestamp", Kind::I64}};
  static void text(TextSample& m, int i, std::string_view v) {
    if (i == 0) m.set_metric(v.data(), v.size());
    else if (i == 1) m.set_endpoint(v.data(), v.size());
    else if (i == 2) m.set_tags(v.data(), v.size());
    else m.set_value(v.data(), v.size());
  }
  static void real(TextSample&, int, double) {}
  static void integer(TextSample& m, int, int64_t v) { m.set_timestamp(v); }
};

// Where the reader below puts each sample: begin() gives the message to fill, end() takes it.
template <class Sample>
struct SampleList {
  std::vector<Sample>& list;
  Sample& begin() { return list.emplace_back(); }
  void end(Sample&) {}
};

// Straight into the transfer request's wire form, through one message used again for each sample.
struct EncodedSampleList {
  agent::sample::EncodedSamples& encoded;
  int& missingMetricOrEndpoint;
  NumericSample scratch;
  NumericSample& begin() {
    scratch.Clear();
    return scratch;
  }
  void end(NumericSample& m) {
    if (m.metric().empty() || m.endpoint().empty()) ++missingMetricOrEndpoint;
    encoded.Append(m);
  }
};

template <class Sample, class Out>
class FastSampleReader {
 public:
  FastSampleReader(std::string_view body, Out& out) : p_(body.data()), end_(p_ + body.size()), out_(out) {}

  bool read() {
    if (!take('[')) return false;
    if (take(']')) return atEnd();
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']') && atEnd();
  }

 private:
  using Fields = FastFields<Sample>;

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // A text without escapes, control characters or non-ASCII bytes; the view points into the body.
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A JSON number; `integral` tells whether it has neither fraction nor exponent.
  bool number(std::string_view& text, bool& integral) {
    const char* s = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    text = std::string_view(s, static_cast<size_t>(p_ - s));
    return true;
  }

  bool element() {
    if (!take('{')) return false;
    Sample& m = out_.begin();
    if (!take('}')) {
      unsigned seen = 0;  // fields named so far in this element
      do {
        std::string_view key;
        if (!plainString(key) || !take(':')) return false;
        const int field = common::FieldIndex(key, Fields::kAll);
        if (field >= 0) {
          // A field named twice is left to the document decoder, whose answer then stands.
          if (seen & (1u << field)) return false;
          seen |= 1u << field;
        }
        if (!member(m, field)) return false;
      } while (take(','));
      if (!take('}')) return false;
    }
    out_.end(m);
    return true;
  }

  // The value of one member; `field` is -1 for a key that names no field.
  bool member(Sample& m, int field) {
    skipSpace();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == 'n') return literal("null");  // leaves the field alone
    if (c == 't' || c == 'f') return field < 0 && literal(c == 't' ? "true" : "false");
    if (c == '"') {
      std::string_view v;
      if (!plainString(v)) return false;
      if (field < 0) return true;
      if (Fields::kAll[field].kind != Kind::Str) return false;
      Fields::text(m, field, v);
      return true;
    }
    std::string_view text;
    bool integral = false;
    if (!number(text, integral)) return false;
    if (field < 0) {
      // Skipped, but a literal beyond the range of a double makes the whole body malformed: the
      // document decoder gives that answer.
      double v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      return r.ec == std::errc() && std::isfinite(v);
    }
    const Kind kind = Fields::kAll[field].kind;
    if (kind == Kind::I64) {
      int64_t v = 0;
      if (!integral) return false;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
      Fields::integer(m, field, v);
      return true;
    }
    if (kind == Kind::F64) {
      double v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return false;
      Fields::real(m, field, v);
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
  Out& out_;
};

template <class Sample>
bool decodeFast(const std::string& body, std::vector<Sample>& out) {
  out.clear();
  SampleList<Sample> list{out};
  if (FastSampleReader<Sample, SampleList<Sample>>(body, list).read()) return true;
  out.clear();
  return false;
}

// A JSON array of sample objects. A null element stays an empty sample (the callers' checks refuse
// it), so a null inside the list cannot crash a handler.
template <class Sample, class FieldsOf>
DecodeError decodeSampleDocument(const std::string& body, std::vector<Sample>& out, const char* structName,
                                 const char* listType, FieldsOf fieldsOf) {
  Decoder d;
  out.clear();
  Json doc;
  if (!parse(body, doc, d.err)) return d.err;
  if (doc.is_null()) return d.err;
  if (!doc.is_array()) {
    d.typeError(common::JsonKindName(doc), "", "", listType);
    return d.err;
  }
  out.reserve(doc.size());
  for (const auto& e : doc) {
    out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.typeError(common::JsonKindName(e), "", "", structName);
      continue;
    }
    auto fields = fieldsOf(out.back());
    d.object(e, fields, structName, "");
  }
  return d.err;
}

// Parses a body that must hold one JSON object (null decodes to nothing). Returns false when there
// is nothing more to decode (syntax error, null, or not an object, recorded in `d.err`).
bool parseObject(const std::string& body, Decoder& d, Json& doc, const char* goType) {
  if (!parse(body, doc, d.err)) return false;
  if (doc.is_null()) return false;
  if (!doc.is_object()) {
    d.typeError(common::JsonKindName(doc), "", "", goType);
    return false;
  }
  return true;
}

}  // namespace

namespace detail {

DecodeError DecodeNumericSamplesFromDocument(const std::string& body, std::vector<NumericSample>& out) {
  return decodeSampleDocument(body, out, "TransferRequest_MetricValue", "[]*telvar3.TransferRequest_MetricValue",
                              numericFields);
}

DecodeError DecodeTextSamplesFromDocument(const std::string& body, std::vector<TextSample>& out) {
  return decodeSampleDocument(body, out, "TransferStringRequest_MetricValue",
                              "[]*telvar3.TransferStringRequest_MetricValue", textFields);
}

}  // namespace detail

DecodeError DecodeNumericSamples(const std::string& body, std::vector<NumericSample>& out) {
  if (decodeFast(body, out)) return {};
  return detail::DecodeNumericSamplesFromDocument(body, out);
}

bool EncodeNumericSamples(const std::string& body, agent::sample::EncodedSamples& out, int& missingMetricOrEndpoint) {
  out = {};
  missingMetricOrEndpoint = 0;
  EncodedSampleList list{out, missingMetricOrEndpoint, {}};
  if (FastSampleReader<NumericSample, EncodedSampleList>(body, list).read()) return true;
  out = {};
  missingMetricOrEndpoint = 0;
  return false;
}

DecodeError DecodeTextSamples(const std::string& body, std::vector<TextSample>& out) {
  if (decodeFast(body, out)) return {};
  return detail::DecodeTextSamplesFromDocument(body, out);
}

DecodeError DecodeTransferRequest(const std::string& body, telvar3::TransferRequest& out) {
  Decoder d;
  out.Clear();
  Json doc;
  if (!parseObject(body, d, doc, "telvar3.TransferRequest")) return d.err;
  std::vector<Field> fields = {
      {"SessionId", Kind::Str, [&out](const Json& v) { out.set_sessionid(v.get<std::string>()); }},
      {"Ip", Kind::Str, [&out](const Json& v) { out.set_ip(v.get<std::string>()); }},
      {"Token", Kind::Str, [&out](const Json& v) { out.set_token(v.get<std::string>()); }},
  };
  d.object(doc, fields, "TransferRequest", "", [&](const std::string& key, const Json& v) {
    if (!common::KeyEqualFold(key, "MetricValues")) return;
    if (v.is_null()) return;
    if (!v.is_array()) return d.typeError(common::JsonKindName(v), "TransferRequest", "MetricValues",
                                          "[]*telvar3.TransferRequest_MetricValue");
    out.clear_metricvalues();
    for (const auto& e : v) {
      auto* m = out.add_metricvalues();
      if (e.is_null()) continue;
      if (!e.is_object()) {
        d.typeError(common::JsonKindName(e), "TransferRequest", "MetricValues", "telvar3.TransferRequest_MetricValue");
        continue;
      }
      auto mf = numericFields(*m);
      d.object(e, mf, "TransferRequest", "MetricValues.");
    }
  });
  return d.err;
}

DecodeError DecodeHeartbeatAliveRequest(const std::string& body, telvar3::HeartbeatAliveRequest& out) {
  Decoder d;
  out.Clear();
  Json doc;
  if (!parseObject(body, d, doc, "telvar3.HeartbeatAliveRequest")) return d.err;
  std::vector<Field> fields = {
      {"Ip", Kind::Str, [&out](const Json& v) { out.set_ip(v.get<std::string>()); }},
      {"SessionId", Kind::Str, [&out](const Json& v) { out.set_sessionid(v.get<std::string>()); }},
      {"TimeStamp", Kind::I64, [&out](const Json& v) { out.set_timestamp(v.get<int64_t>()); }},
      {"Count", Kind::I64, [&out](const Json& v) { out.set_count(v.get<int64_t>()); }},
  };
  d.object(doc, fields, "HeartbeatAliveRequest", "");
  return d.err;
}

DecodeError DecodeAgentHeartbeatRequest(const std::string& body, telvar3::AgentHeartbeatRequest& out) {
  Decoder d;
  out.Clear();
  Json doc;
  if (!parseObject(body, d, doc, "telvar3.AgentHeartbeatRequest")) return d.err;
  std::vector<Field> fields = {
      {"Ip", Kind::Str, [&out](const Json& v) { out.set_ip(v.get<std::string>()); }},
      {"SessionId", Kind::Str, [&out](const Json& v) { out.set_sessionid(v.get<std::string>()); }},
      {"AgentVersion", Kind::Str, [&out](const Json& v) { out.set_agentversion(v.get<std::string>()); }},
  };
  d.object(doc, fields, "AgentHeartbeatRequest", "");
  return d.err;
}

}  // namespace agent::http
