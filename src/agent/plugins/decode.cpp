// Script output to samples. A key names a field when it equals the field's name exactly, else when it
// equals it regardless of letter case; a value of the wrong JSON type leaves its field empty and is
// reported, but the rest of the list is still decoded (and counted).
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <limits>

#include "agent/plugins/plugin.h"
#include "common/json_read.h"

namespace agent::plugins {

namespace {

using Json = nlohmann::ordered_json;

bool equalFold(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct Decoder {
  common::Status first;
  const char* record;

  void typeError(const Json& v, const std::string& field, const char* want) {
    if (!first.ok()) return;
    std::string got = common::JsonKindName(v);
    if (v.is_number()) got = "number " + v.dump();
    std::string into = field.empty() ? std::string("a ") + want
                                     : std::string("field ") + record + "." + field + " of type " + want;
    first = common::Status::Error("json: cannot unmarshal " + got + " into " + into);
  }
  void str(const Json& v, const std::string& field, std::string* dst) {
    if (v.is_null()) return;
    if (!v.is_string()) return typeError(v, field, "string");
    *dst = v.get<std::string>();
  }
  void num(const Json& v, const std::string& field, double* dst) {
    if (v.is_null()) return;
    if (!v.is_number()) return typeError(v, field, "float64");
    *dst = v.get<double>();
  }
  void integer(const Json& v, const std::string& field, int64_t* dst) {
    if (v.is_null()) return;
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return typeError(v, field, "int64");
      *dst = v.get<int64_t>();
      return;
    }
    return typeError(v, field, "int64");
  }
};

// Calls `assign(fieldIndex, value)` for every key of the object that names one of `fields`, in the
// object's order (so a later key for the same field wins).
template <class F>
void eachField(const Json& obj, const std::vector<const char*>& fields, F assign) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    int found = -1;
    for (size_t i = 0; i < fields.size() && found < 0; ++i)
      if (key == fields[i]) found = static_cast<int>(i);
    for (size_t i = 0; i < fields.size() && found < 0; ++i)
      if (equalFold(key, fields[i])) found = static_cast<int>(i);
    if (found >= 0) assign(found, it.value());
  }
}

// Parses the text and checks it is a list; returns the list or the error.
std::pair<const Json*, common::Status> parseList(const std::string& text, Json& doc, const char* goType) {
  doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return {nullptr, common::Status::Error("invalid JSON in script output")};
  if (doc.is_null()) return {nullptr, {}};
  if (!doc.is_array())
    return {nullptr, common::Status::Error(std::string("json: cannot unmarshal ") + common::JsonKindName(doc) +
                                           " into " + goType)};
  return {&doc, {}};
}

}  // namespace

std::pair<size_t, common::Status> decodeNumeric(const std::string& text, agent::sample::MetricList& out) {
  out.clear();
  Json doc;
  auto [list, err] = parseList(text, doc, "a list of samples");
  if (!list) return {0, err};
  Decoder d{{}, "MetricValue"};
  static const std::vector<const char*> fields = {"Metric",    "Endpoint",   "Tags",     "Value",
                                                  "Timestamp", "MetricType", "Frequency"};
  for (const auto& e : *list) {
    auto& m = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.typeError(e, "", "sample");
      continue;
    }
    std::string metric, endpoint, tags, type;
    double value = 0;
    int64_t ts = 0, freq = 0;
    eachField(e, fields, [&](int i, const Json& v) {
      switch (i) {
        case 0: d.str(v, "Metric", &metric); break;
        case 1: d.str(v, "Endpoint", &endpoint); break;
        case 2: d.str(v, "Tags", &tags); break;
        case 3: d.num(v, "Value", &value); break;
        case 4: d.integer(v, "Timestamp", &ts); break;
        case 5: d.str(v, "MetricType", &type); break;
        case 6: d.integer(v, "Frequency", &freq); break;
      }
    });
    m.set_metric(metric);
    m.set_endpoint(endpoint);
    m.set_tags(tags);
    m.set_value(value);
    m.set_timestamp(ts);
    m.set_metrictype(type);
    m.set_frequency(freq);
  }
  return {out.size(), d.first};
}

std::pair<size_t, common::Status> decodeText(const std::string& text, TextMetricList& out) {
  out.clear();
  Json doc;
  auto [list, err] = parseList(text, doc, "a list of text samples");
  if (!list) return {0, err};
  Decoder d{{}, "TextMetricValue"};
  static const std::vector<const char*> fields = {"Metric", "Endpoint", "Tags", "Value", "Timestamp"};
  for (const auto& e : *list) {
    auto& m = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.typeError(e, "", "text sample");
      continue;
    }
    std::string metric, endpoint, tags, value;
    int64_t ts = 0;
    eachField(e, fields, [&](int i, const Json& v) {
      switch (i) {
        case 0: d.str(v, "Metric", &metric); break;
        case 1: d.str(v, "Endpoint", &endpoint); break;
        case 2: d.str(v, "Tags", &tags); break;
        case 3: d.str(v, "Value", &value); break;
        case 4: d.integer(v, "Timestamp", &ts); break;
      }
    });
    m.set_metric(metric);
    m.set_endpoint(endpoint);
    m.set_tags(tags);
    m.set_value(value);
    m.set_timestamp(ts);
  }
  return {out.size(), d.first};
}

}  // namespace agent::plugins
