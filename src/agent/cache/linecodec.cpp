/*
 * Turns one sample into one line of JSON text and back. encodeLine builds the object by hand with
 * appendString and appendNumber, so key order, omitted fields and escapes are decided here, while
 * decodeLine leaves parsing to nlohmann::json and then checks the type of each field it
 * recognises. A zero or empty field that the encoder skips comes back as the cleared default,
 * because the decoder clears the message before filling it.
 */
#include "agent/cache/linecodec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace agent::cache {

// Without a precision, to_chars picks the shortest digits that round-trip. The longest fixed
// forms, 21 integer digits or 17 digits just above 1e-6, fit well inside 64 bytes, so the result
// code is not checked.
void appendNumber(double v, std::string& out) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 too; without the first test it would come out as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars pads the exponent to two digits. 1e-07 loses its zero, 1.5e-10 has a 1 in that place
  // and stays as it is, and positive exponents start at 21, so they need no trimming.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 -> e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes; the final check uses it to refuse
    // overlong forms such as C0 80, which decodes to 0.
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void appendString(std::string_view s, std::string& out) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

bool encodeLine(const agent::funcs::MetricValue& m, std::string& out) {
  // Tested before the first append, so a refused sample leaves no half-written object in out. JSON
  // has no form for NaN or infinity.
  if (!std::isfinite(m.value())) return false;
  out.push_back('{');
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += k;
    out += "\":";
  };
  auto str = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    appendString(v, out);
  };
  auto i64 = [&](const char* k, int64_t v) {
    if (v == 0) return;
    key(k);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  str("Metric", m.metric());
  str("Endpoint", m.endpoint());
  str("Tags", m.tags());
  if (m.value() != 0) {
    key("Value");
    appendNumber(m.value(), out);
  }
  i64("Timestamp", m.timestamp());
  str("MetricType", m.metrictype());
  i64("Frequency", m.frequency());
  out.push_back('}');
  return true;
}

namespace {

// The values index kNames, so both lists must keep the same order; kNone must stay last, as it is
// also the loop bound in lookup.
enum Field { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kNone };
const char* const kNames[] = {"Metric", "Endpoint", "Tags", "Value", "Timestamp", "MetricType", "Frequency"};

Field lookup(const std::string& k) {
  for (int f = 0; f < kNone; ++f)
    if (k == kNames[f]) return static_cast<Field>(f);
  for (int f = 0; f < kNone; ++f)
    if (k.size() == std::strlen(kNames[f]) && strncasecmp(k.c_str(), kNames[f], k.size()) == 0)
      return static_cast<Field>(f);
  return kNone;
}

const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

bool decodeLine(std::string_view line, agent::funcs::MetricValue& m, std::string* err) {
  auto fail = [&](std::string msg) {
    if (err) *err = std::move(msg);
    return false;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line.begin(), line.end());
  } catch (const nlohmann::json::exception& e) {
    if (line.empty()) return fail("unexpected end of JSON input");
    return fail(e.what());
  }
  if (!j.is_object()) return fail(std::string("json: cannot unmarshal ") + typeName(j) + " into Go value of type MetricValue");
  // Fields are set as they are checked, so after a later type error m holds part of the line and
  // the caller must not use it.
  m.Clear();
  // The library's default object is sorted by key, so with both Metric and metric present, metric
  // is visited last and wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    Field f = lookup(it.key());
    if (f == kNone) continue;
    const auto& v = it.value();
    if (v.is_null()) continue;
    auto wrong = [&](const char* want) {
      return fail(std::string("json: cannot unmarshal ") + typeName(v) + " into Go struct field MetricValue." +
                  kNames[f] + " of type " + want);
    };
    switch (f) {
      case kMetric: case kEndpoint: case kTags: case kMetricType: {
        if (!v.is_string()) return wrong("string");
        const auto& s = v.get_ref<const std::string&>();
        if (f == kMetric) m.set_metric(s);
        else if (f == kEndpoint) m.set_endpoint(s);
        else if (f == kTags) m.set_tags(s);
        else m.set_metrictype(s);
        break;
      }
      case kValue: {
        if (!v.is_number()) return wrong("float64");
        double d = v.get<double>();
        if (!std::isfinite(d)) return wrong("float64");
        m.set_value(d);
        break;
      }
      case kTimestamp: case kFrequency: {
        int64_t n;
        // The parser stores 5 as unsigned and -5 as signed, and is_number_integer is true for
        // both, hence the split. 5.0 is a float and 9223372036854775808 exceeds int64, so both are
        // refused.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
          n = v.get<int64_t>();
        } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
          n = static_cast<int64_t>(v.get<uint64_t>());
        } else {
          return wrong("int64");
        }
        if (f == kTimestamp) m.set_timestamp(n);
        else m.set_frequency(n);
        break;
      }
      case kNone: break;
    }
  }
  return true;
}

}  // namespace agent::cache
