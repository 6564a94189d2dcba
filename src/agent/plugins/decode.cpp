// Script output to samples. A key names a field when it equals the field's name exactly, else when it
// equals it regardless of letter case; a value of the wrong JSON type leaves its field empty and is
// reported, but the rest of the list is still decoded (and counted).
#include <nlohmann/json.hpp>

#include <algorithm>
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
  explicit Decoder(const char* rec) : record(rec) {}
  common::Status first;
  const char* record;
  size_t entry = 0;        // the list entry being decoded
  std::string key;         // the key being decoded, as written
  size_t errorEntry = 0;   // where the first error is
  std::string errorKey;

  void typeError(const Json& v, const std::string& field, const char* want) {
    if (!first.ok()) return;
    errorEntry = entry;
    errorKey = field.empty() ? std::string() : key;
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
// object's order (so a later key for the same field wins); `d.key` holds the key meanwhile.
template <class F>
void eachField(const Json& obj, const std::vector<const char*>& fields, Decoder& d, F assign) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    int found = -1;
    for (size_t i = 0; i < fields.size() && found < 0; ++i)
      if (key == fields[i]) found = static_cast<int>(i);
    for (size_t i = 0; i < fields.size() && found < 0; ++i)
      if (equalFold(key, fields[i])) found = static_cast<int>(i);
    if (found < 0) continue;
    d.key = key;
    assign(found, it.value());
  }
}

size_t firstNonBlank(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i == std::string::npos ? text.size() : i;
}

// Parses the text and checks it is a list; returns the list, or the error (and sets the offset it is
// about, when asked).
std::pair<const Json*, common::Status> parseList(const std::string& text, Json& doc, const char* goType,
                                                 size_t* errorAt) {
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // `byte` counts from 1 and points at the last character read.
    if (errorAt) *errorAt = std::min(text.size(), e.byte > 0 ? e.byte - 1 : 0);
    return {nullptr, common::Status::Error("invalid JSON in script output")};
  } catch (const Json::exception&) {
    // A number beyond the range of a double: JSON, but not one this reads. No place is known.
    return {nullptr, common::Status::Error("invalid JSON in script output")};
  }
  if (doc.is_null()) return {nullptr, {}};
  if (!doc.is_array()) {
    if (errorAt) *errorAt = firstNonBlank(text);
    return {nullptr, common::Status::Error(std::string("json: cannot unmarshal ") + common::JsonKindName(doc) +
                                           " into " + goType)};
  }
  return {&doc, {}};
}

// The byte offset in `text` (a JSON list, already known to parse) of entry `entry`, or of the key
// `key` in it when the entry is an object holding that key; npos when there is no such entry.
size_t locate(const std::string& text, size_t entry, const std::string& key) {
  std::vector<char> open;  // the brackets and braces that enclose the position
  bool valueNext = false;  // in the list, a new entry begins at the next character
  bool keyNext = false;    // in the entry's object, a key comes next
  size_t index = 0, entryStart = std::string::npos;
  bool inEntry = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (open.size() == 1 && valueNext && c != ']') {
      valueNext = false;
      if (inEntry && index == entry) return entryStart;  // the entry ended without the key
      if (inEntry) ++index;
      inEntry = true;
      entryStart = i;
      if (index == entry && key.empty()) return i;
    }
    switch (c) {
      case '"': {
        size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (keyNext && open.size() == 2 && index == entry) {
          Json k = Json::parse(text.substr(i, end + 1 - i), nullptr, false);
          if (k.is_string() && k.get<std::string>() == key) return i;
        }
        keyNext = false;
        i = end;
        break;
      }
      case '[':
      case '{':
        open.push_back(c);
        valueNext = open.size() == 1 && c == '[';
        keyNext = open.size() == 2 && c == '{';
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        if (open.size() == 1 && index == entry) return entryStart;
        break;
      case ',':
        valueNext = open.size() == 1;
        keyNext = open.size() == 2 && open.back() == '{';
        break;
      default:
        // A scalar entry ends at the next comma or the list's end.
        if (open.size() == 1 && index == entry && !key.empty()) return entryStart;
        break;
    }
  }
  return inEntry && index == entry ? entryStart : std::string::npos;
}

// Sets the caller's offset for an error found in the entries.
void report(const std::string& text, const Decoder& d, size_t* errorAt) {
  if (errorAt != nullptr && !d.first.ok()) *errorAt = locate(text, d.errorEntry, d.errorKey);
}

}  // namespace

std::pair<size_t, common::Status> decodeNumeric(const std::string& text, agent::sample::MetricList& out,
                                                size_t* errorAt) {
  out.clear();
  Json doc;
  auto [list, err] = parseList(text, doc, "a list of samples", errorAt);
  if (!list) return {0, err};
  Decoder d("MetricValue");
  static const std::vector<const char*> fields = {"Metric",    "Endpoint",   "Tags",     "Value",
                                                  "Timestamp", "MetricType", "Frequency"};
  for (const auto& e : *list) {
    d.entry = out.size();
    auto& m = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.typeError(e, "", "sample");
      continue;
    }
    std::string metric, endpoint, tags, type;
    double value = 0;
    int64_t ts = 0, freq = 0;
    eachField(e, fields, d, [&](int i, const Json& v) {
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
  report(text, d, errorAt);
  return {out.size(), d.first};
}

std::pair<size_t, common::Status> decodeText(const std::string& text, TextMetricList& out, size_t* errorAt) {
  out.clear();
  Json doc;
  auto [list, err] = parseList(text, doc, "a list of text samples", errorAt);
  if (!list) return {0, err};
  Decoder d("TextMetricValue");
  static const std::vector<const char*> fields = {"Metric", "Endpoint", "Tags", "Value", "Timestamp"};
  for (const auto& e : *list) {
    d.entry = out.size();
    auto& m = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      d.typeError(e, "", "text sample");
      continue;
    }
    std::string metric, endpoint, tags, value;
    int64_t ts = 0;
    eachField(e, fields, d, [&](int i, const Json& v) {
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
  report(text, d, errorAt);
  return {out.size(), d.first};
}

int GuessReportType(const std::string& text) {
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_array()) return 0;
  for (const auto& e : doc) {
    if (e.is_null()) continue;
    if (!e.is_object()) return 0;
    // The decoders let the last key that names Value win.
    const Json* value = nullptr;
    for (auto it = e.begin(); it != e.end(); ++it)
      if (equalFold(it.key(), "Value")) value = &it.value();
    return value != nullptr && value->is_string() ? 1 : 0;
  }
  return 0;
}

}  // namespace agent::plugins
