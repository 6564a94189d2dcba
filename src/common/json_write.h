// JSON output byte-compatible with the platform's Go services: strings escaped the way Go's
// encoding/json does (<, > and & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// as \ufffd), float64 numbers in Go's shortest form with exponents below 1e-6 and from 1e21.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// Appends a float64 as JSON: shortest text that reads back to the same number, exponent form for
// magnitudes below 1e-6 and from 1e21 on ("1e-7", "1e+21", "12.3", "-0"). False, and nothing
// appended, for NaN and the infinities, which JSON cannot carry.
bool AppendJSONFloat(std::string& out, double v);
// The same for a float32 field (shortest float32 digits, same exponent rule).
bool AppendJSONFloat32(std::string& out, float v);
// The JSON text of `v`; "NaN", "+Inf" or "-Inf" for the values JSON cannot carry.
std::string FormatJSONFloat(double v);
// A float64 as Go's "%v" prints it: shortest digits, exponent form below 1e-4 and from 1e6 on
// ("1e+06", "123456", "0.0001", "1e-05"); "NaN", "+Inf", "-Inf".
std::string FormatFloatV(double v);

void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);

// A streaming writer. Commas and colons are placed by the writer; object keys come out in the
// order they are written (use WriteSortedObject for maps, whose keys go in byte order).
//
//   common::JSONWriter w;
//   w.BeginObject().Key("Message").String("ok").Key("RetCode").Int(0).EndObject();
//   w.str() == R"({"Message":"ok","RetCode":0})"
class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);
  JSONWriter& String(std::string_view v);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  // NaN and the infinities write null and make ok() false (Go refuses to encode them).
  JSONWriter& Float(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // An already encoded JSON value, copied as it is.
  JSONWriter& Raw(std::string_view json);

  // False once a value could not be encoded.
  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
  bool ok_ = true;
};

// Writes a map as an object with its keys in byte order; `value(w, v)` writes each value.
// Works for any map-like container of pairs with text keys.
template <class Map, class F>
void WriteSortedObject(JSONWriter& w, const Map& m, F&& value) {
  std::vector<const typename Map::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.BeginObject();
  for (auto* kv : items) {
    w.Key(kv->first);
    value(w, kv->second);
  }
  w.EndObject();
}

// Writes a nlohmann::json (or ordered_json) value the Go way. A nlohmann::json object keeps its
// keys sorted in byte order, an ordered_json in insertion order; both come out as they are held.
template <class BasicJson>
void WriteJSONValue(JSONWriter& w, const BasicJson& j) {
  if (j.is_object()) {
    w.BeginObject();
    for (auto it = j.begin(); it != j.end(); ++it) {
      w.Key(it.key());
      WriteJSONValue(w, it.value());
    }
    w.EndObject();
  } else if (j.is_array()) {
    w.BeginArray();
    for (const auto& e : j) WriteJSONValue(w, e);
    w.EndArray();
  } else if (j.is_string()) {
    w.String(j.template get_ref<const typename BasicJson::string_t&>());
  } else if (j.is_boolean()) {
    w.Bool(j.template get<bool>());
  } else if (j.is_number_unsigned()) {
    w.Uint(j.template get<uint64_t>());
  } else if (j.is_number_integer()) {
    w.Int(j.template get<int64_t>());
  } else if (j.is_number_float()) {
    w.Float(j.template get<double>());
  } else {
    w.Null();
  }
}

template <class BasicJson>
std::string GoJSON(const BasicJson& j) {
  JSONWriter w;
  WriteJSONValue(w, j);
  return w.Take();
}

}  // namespace common
