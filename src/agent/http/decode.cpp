#include "agent/http/decode.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <strings.h>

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

// Whether a key equals a field name without regard to ASCII letter case. A key may hold NUL bytes
// (written \u0000), so the whole key is compared, not its C string.
bool keyEqualFold(const std::string& key, const char* name) {
  size_t n = strlen(name);
  return key.size() == n && strncasecmp(key.data(), name, n) == 0;
}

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

std::string jsonTypeOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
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
        if (!v.is_string()) return typeError(jsonTypeOf(v), structName, path, "string");
        f.set(v);
        return;
      case Kind::F64:
        if (!v.is_number()) return typeError(jsonTypeOf(v), structName, path, "float64");
        f.set(v);
        return;
      case Kind::I64: {
        if (!v.is_number()) return typeError(jsonTypeOf(v), structName, path, "int64");
        if (v.is_number_float()) {
          double d = v.get<double>();
          if (std::trunc(d) != d || std::fabs(d) >= 9.2233720368547758e18) {
            return typeError("number " + v.dump(), structName, path, "int64");
          }
          f.set(Json(static_cast<int64_t>(d)));
          return;
        }
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return typeError("number " + v.dump(), structName, path, "int64");
        }
        f.set(v);
        return;
      }
      case Kind::U32List:
      case Kind::StrList:
        if (!v.is_array()) return typeError(jsonTypeOf(v), structName, path, goTypeName(f.kind));
        for (const auto& e : v) {
          if (e.is_null()) continue;
          if (f.kind == Kind::StrList && !e.is_string()) {
            typeError(jsonTypeOf(e), structName, path, "string");
            continue;
          }
          if (f.kind == Kind::U32List &&
              (!e.is_number_unsigned() || e.get<uint64_t>() > std::numeric_limits<uint32_t>::max())) {
            typeError(e.is_number() ? "number " + e.dump() : jsonTypeOf(e), structName, path, "uint32");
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
      const Field* match = nullptr;
      for (const auto& f : fields) {
        if (key == f.name) {
          match = &f;
          break;
        }
      }
      if (!match) {
        for (const auto& f : fields) {
          if (keyEqualFold(key, f.name)) {
            match = &f;
            break;
          }
        }
      }
      if (match) {
        assign(*match, it.value(), structName, prefix + match->name);
      } else if (nested) {
        nested(key, it.value());
      }
    }
  }
};

std::vector<Field> numericFields(NumericSample& m) {
  return {
      {"Metric", Kind::Str, [&m](const Json& v) { m.set_metric(v.get<std::string>()); }},
      {"Endpoint", Kind::Str, [&m](const Json& v) { m.set_endpoint(v.get<std::string>()); }},
      {"Tags", Kind::Str, [&m](const Json& v) { m.set_tags(v.get<std::string>()); }},
      {"Value", Kind::F64, [&m](const Json& v) { m.set_value(v.get<double>()); }},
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

// A JSON array of sample objects. A null element stays an empty sample (the callers' checks refuse
// it), so a null inside the list cannot crash a handler.
template <class Sample, class FieldsOf>
DecodeError decodeSampleList(const std::string& body, std::vector<Sample>& out, const char* structName,
                             const char* listType, FieldsOf fieldsOf) {
  Decoder d;
  out.clear();
  Json doc;
  if (!parse(body, doc, d.err)) return d.err;
  if (doc.is_null()) return d.err;
  if (!doc.is_array()) {
    d.typeError(jsonTypeOf(doc), "", "", listType);
    return d.err;
  }
  out.reserve(doc.size());
  for (const auto& e : doc) {
    out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.typeError(jsonTypeOf(e), "", "", structName);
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
    d.typeError(jsonTypeOf(doc), "", "", goType);
    return false;
  }
  return true;
}

}  // namespace

DecodeError DecodeNumericSamples(const std::string& body, std::vector<NumericSample>& out) {
  return decodeSampleList(body, out, "TransferRequest_MetricValue", "[]*telvar3.TransferRequest_MetricValue",
                          numericFields);
}

DecodeError DecodeTextSamples(const std::string& body, std::vector<TextSample>& out) {
  return decodeSampleList(body, out, "TransferStringRequest_MetricValue",
                          "[]*telvar3.TransferStringRequest_MetricValue", textFields);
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
    if (key != "MetricValues" && !keyEqualFold(key, "MetricValues")) return;
    if (v.is_null()) return;
    if (!v.is_array()) return d.typeError(jsonTypeOf(v), "TransferRequest", "MetricValues",
                                          "[]*telvar3.TransferRequest_MetricValue");
    out.clear_metricvalues();
    for (const auto& e : v) {
      auto* m = out.add_metricvalues();
      if (e.is_null()) continue;
      if (!e.is_object()) {
        d.typeError(jsonTypeOf(e), "TransferRequest", "MetricValues", "telvar3.TransferRequest_MetricValue");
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
