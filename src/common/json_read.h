// Reading JSON documents into records with the matching rules our existing files and clients rely on
// (the rules of Go's encoding/json, whose error texts operators already know):
//
//   - A record field is found by its key: a member whose key equals it exactly wins, otherwise a
//     member whose key equals it when letter case is ignored (ASCII letters, plus the four non-ASCII
//     letters that fold onto ASCII ones: KELVIN SIGN, LONG S, dotted capital I, dotless small i).
//     Among several case-insensitive matches the last one in iteration order wins (document order
//     for nlohmann::ordered_json, byte order of keys for nlohmann::json).
//   - Members that match no field are ignored.
//   - An absent member or a JSON null leaves the field unchanged (zero in a fresh record).
//   - A value of the wrong JSON type is an error: a text for a number, a fraction or an
//     out-of-range number for an integer, a number for a switch or a text, an object for a list...
//     Reading goes on after a type error (other fields are still filled, as Go does) and the first
//     error is kept in the JsonErr, whose Text() reads like Go's, for example
//       json: cannot unmarshal string into Go struct field PackageConfig.package.size of type int
//     (a rejected number is shown in its shortest form, 1e3 as "number 1000", not as written).
//
// Usage, for a record {"package": {"size": 1}}:
//
//   common::JsonErr err;
//   nlohmann::ordered_json doc;
//   if (!common::ParseJson(text, doc, err)) return err.Text();   // syntax error, Go's wording
//   common::DecodeRecord(doc, "GlobalConfig", "config.GlobalConfig", err, [&](const auto& root) {
//     common::ReadRecord(root, "package", "PackageConfig", "config.PackageConfig", err,
//                        [&](const auto& pkg) { common::ReadInt64(pkg, "size", cfg.Size, err); });
//   });
//   if (!err.ok()) return err.Text();
//
// Every function takes nlohmann::json or nlohmann::ordered_json.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

// The first decoding error of a document, and where the reader currently is (record type and key
// path), which the error texts name.
class JsonErr {
 public:
  enum class Kind { kNone, kSyntax, kType };

  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  // The whole error text; empty when ok.
  const std::string& Text() const { return text_; }
  // Pieces of a type error: what the document held ("string", "number", "number 1.5", "bool",
  // "array", "object"), the record holding the field, the dotted key path and the wanted type.
  const std::string& Value() const { return value_; }
  const std::string& Struct() const { return struct_; }
  const std::string& Field() const { return field_; }
  const std::string& Type() const { return type_; }

  // Records a syntax error (kept only if no error was recorded before).
  void SetSyntax(std::string text);
  // Records a type error for the value at the current place (kept only if no error was recorded).
  void SetType(const std::string& value, std::string_view type);
  // Drops the recorded error.
  void Clear();

  // While alive, the reader is inside the value of `key` (empty key: inside an element of a list),
  // which is a record of type `structName` (empty: not a record, e.g. a list).
  class Scope {
   public:
    Scope(JsonErr& err, std::string_view key, std::string_view structName);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    JsonErr& err_;
    size_t depth_;
    std::string prevStruct_;
  };

 private:
  Kind kind_ = Kind::kNone;
  std::string text_, value_, struct_, field_, type_;
  std::vector<std::string> path_;
  std::string current_;  // record type being read
};

// Checks `text` with Go's JSON grammar and parses it into `out`. On a syntax error records Go's
// text ("unexpected end of JSON input", "invalid character 'x' looking for beginning of value", ...)
// in `err` and returns false. Invalid UTF-8 inside texts and unpaired surrogate escapes are read as
// U+FFFD instead of failing.
bool ParseJson(std::string_view text, nlohmann::json& out, JsonErr& err);
bool ParseJson(std::string_view text, nlohmann::ordered_json& out, JsonErr& err);

// Go's syntax check alone: the error text, empty when `text` is one valid JSON value.
std::string CheckJsonSyntax(std::string_view text);

// Whether two keys are equal when letter case is ignored (see the folding rule above).
bool KeyEqualFold(std::string_view a, std::string_view b);

// The name of a value's JSON type in error texts: "string", "number", "bool", "array", "object"
// ("null" for null).
template <class J>
std::string JsonKindName(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

namespace detail {
std::string numberText(double v);
}

// The member of `obj` for the field `key` (exact key, else case-insensitive), nullptr when absent or
// when `obj` is not an object.
template <class J>
const J* FindKey(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (KeyEqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// The index in `fields` (records with a `name`) of the field that a member's key names: the one
// whose name equals the key, else the first whose name equals it when letter case is ignored; -1
// for none. Decoders that walk an object's members in document order with it let the later of two
// keys naming one field win, unlike FindKey, where an exact key wins wherever it stands.
template <class Fields>
int FieldIndex(std::string_view key, const Fields& fields) {
  int i = 0;
  for (const auto& f : fields) {
    if (key == std::string_view(f.name)) return i;
    ++i;
  }
  i = 0;
  for (const auto& f : fields) {
    if (KeyEqualFold(key, f.name)) return i;
    ++i;
  }
  return -1;
}

// ---- values: each returns true when it stored a value; false for null (out unchanged) and on a
// type error (recorded in err with the current place; out unchanged).

template <class J>
bool DecodeString(const J& v, std::string& out, JsonErr& err) {
  if (v.is_null()) return false;
  if (!v.is_string()) {
    err.SetType(JsonKindName(v), "string");
    return false;
  }
  out = v.template get_ref<const std::string&>();
  return true;
}

template <class J>
bool DecodeBool(const J& v, bool& out, JsonErr& err) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) {
    err.SetType(JsonKindName(v), "bool");
    return false;
  }
  out = v.template get<bool>();
  return true;
}

// Signed integer within [lo, hi]; `type` names the wanted type in errors ("int", "int64", "int32").
template <class J>
bool DecodeInt(const J& v, int64_t& out, JsonErr& err, std::string_view type = "int",
               int64_t lo = std::numeric_limits<int64_t>::min(),
               int64_t hi = std::numeric_limits<int64_t>::max()) {
  if (v.is_null()) return false;
  if (!v.is_number()) {
    err.SetType(JsonKindName(v), type);
    return false;
  }
  if (v.is_number_float()) {
    err.SetType("number " + detail::numberText(v.template get<double>()), type);
    return false;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) {
      err.SetType("number " + std::to_string(u), type);
      return false;
    }
    out = static_cast<int64_t>(u);
    return true;
  }
  int64_t n = v.template get<int64_t>();
  if (n < lo || n > hi) {
    err.SetType("number " + std::to_string(n), type);
    return false;
  }
  out = n;
  return true;
}

template <class J>
bool DecodeDouble(const J& v, double& out, JsonErr& err, std::string_view type = "float64") {
  if (v.is_null()) return false;
  if (!v.is_number()) {
    err.SetType(JsonKindName(v), type);
    return false;
  }
  double d = v.template get<double>();
  if (!std::isfinite(d)) {  // a literal beyond the range of a double
    err.SetType("number " + detail::numberText(d), type);
    return false;
  }
  out = d;
  return true;
}

// A list of records or values: `fn(element)` for each element, inside an element scope.
template <class J, class Fn>
bool DecodeArray(const J& v, std::string_view type, JsonErr& err, Fn&& fn) {
  if (v.is_null()) return false;
  if (!v.is_array()) {
    err.SetType(JsonKindName(v), type);
    return false;
  }
  for (const auto& e : v) fn(e);
  return true;
}

template <class J>
bool DecodeStringList(const J& v, std::vector<std::string>& out, JsonErr& err) {
  if (v.is_null()) {
    out.clear();  // null empties a list
    return false;
  }
  std::vector<std::string> list;
  bool ok = DecodeArray(v, "[]string", err, [&](const J& e) {
    std::string s;
    DecodeString(e, s, err);
    list.push_back(std::move(s));
  });
  if (ok) out = std::move(list);
  return ok;
}

// A record: `fn(object)` inside a scope naming `structName`; `type` names it in errors.
template <class J, class Fn>
bool DecodeRecord(const J& v, std::string_view structName, std::string_view type, JsonErr& err,
                  Fn&& fn) {
  if (v.is_null()) return false;
  if (!v.is_object()) {
    err.SetType(JsonKindName(v), type);
    return false;
  }
  JsonErr::Scope s(err, "", structName);
  fn(v);
  return true;
}

// ---- members of a record: the same, for the field `key` of `obj`; false also when absent.

template <class J>
bool ReadString(const J& obj, std::string_view key, std::string& out, JsonErr& err) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeString(*v, out, err);
}

template <class J>
bool ReadBool(const J& obj, std::string_view key, bool& out, JsonErr& err) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeBool(*v, out, err);
}

// A Go `int` (64 bits); pass `type` "int64" where the field is declared that way.
template <class J>
bool ReadInt64(const J& obj, std::string_view key, int64_t& out, JsonErr& err,
               std::string_view type = "int") {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeInt(*v, out, err, type);
}

template <class J>
bool ReadInt32(const J& obj, std::string_view key, int32_t& out, JsonErr& err) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  int64_t n = 0;
  if (!DecodeInt(*v, n, err, "int32", std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max()))
    return false;
  out = static_cast<int32_t>(n);
  return true;
}

template <class J>
bool ReadDouble(const J& obj, std::string_view key, double& out, JsonErr& err) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeDouble(*v, out, err);
}

template <class J>
bool ReadStringList(const J& obj, std::string_view key, std::vector<std::string>& out,
                    JsonErr& err) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeStringList(*v, out, err);
}

// A nested record: `fn(object)` when the member is an object; true then.
template <class J, class Fn>
bool ReadRecord(const J& obj, std::string_view key, std::string_view structName,
                std::string_view type, JsonErr& err, Fn&& fn) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeRecord(*v, structName, type, err, std::forward<Fn>(fn));
}

// A list member: `fn(element)` for each element.
template <class J, class Fn>
bool ReadArray(const J& obj, std::string_view key, std::string_view type, JsonErr& err, Fn&& fn) {
  const J* v = FindKey(obj, key);
  if (!v) return false;
  JsonErr::Scope s(err, key, "");
  return DecodeArray(*v, type, err, std::forward<Fn>(fn));
}

}  // namespace common
