/*
 * Writes samples as JSON objects and reads numeric samples back; text samples are only written.
 * Both encoders go through a `LineWriter`, which leaves out empty and zero fields. The decoder
 * therefore clears its target first, so that an absent key reads back as the default that was left
 * out. It parses the whole line before it looks at a key, then matches keys through `kFields` and
 * stops at the first value of the wrong type.
 */
#include "agent/sample/metric_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "common/json_read.h"
#include "common/json_write.h"

namespace agent::sample {

namespace {

// The opening brace is written together with the first key. `key` goes out unescaped, so it must
// be a plain literal.
void appendKey(std::string& out, bool& first, const char* key) {
  out.append(first ? "{\"" : ",\"");
  out.append(key);
  out.append("\":");
  first = false;
}

// Appends the keys of one line: texts and whole numbers left out when empty or zero.
class LineWriter {
 public:
  // Keeps a reference, so `out` must outlive the writer; text already in it stays in front of the
  // new object.
  explicit LineWriter(std::string& out) : out_(out) {}
  void Text(const char* key, const std::string& v) {
    if (v.empty()) return;
    appendKey(out_, first_, key);
    common::AppendJSONString(out_, v);
  }
  void Integer(const char* key, int64_t v) {
    if (v == 0) return;
    appendKey(out_, first_, key);
    common::AppendJSONInt(out_, v);
  }
  void Float(const char* key, double v) {
    // Negative zero also equals 0 and is left out. NaN does not, which is why `AppendMetricLine`
    // turns it away beforehand.
    if (v == 0) return;
    appendKey(out_, first_, key);
    common::AppendJSONFloat(out_, v);
  }
  // With no key written the brace is still unopened, hence "{}". Call it once, after the last
  // field.
  void End() { out_.append(first_ ? "{}" : "}"); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

bool AppendMetricLine(std::string& out, const MetricValue& m) {
  // Tested before anything is written, so a refused sample leaves `out` as it was.
  if (!std::isfinite(m.value())) return false;
  LineWriter w(out);
  w.Text("Metric", m.metric());
  w.Text("Endpoint", m.endpoint());
  w.Text("Tags", m.tags());
  w.Float("Value", m.value());
  w.Integer("Timestamp", m.timestamp());
  w.Text("MetricType", m.metrictype());
  w.Integer("Frequency", m.frequency());
  w.End();
  return true;
}

std::string EncodeMetricLine(const TextMetricValue& m) {
  std::string out;
  LineWriter w(out);
  w.Text("Metric", m.metric());
  w.Text("Endpoint", m.endpoint());
  w.Text("Tags", m.tags());
  w.Text("Value", m.value());
  w.Integer("Timestamp", m.timestamp());
  w.End();
  return out;
}

// An empty string means the value was NaN or infinite; a sample with every field at its default
// still gives "{}".
std::string EncodeMetricLine(const MetricValue& m) {
  std::string out;
  out.reserve(160);
  if (!AppendMetricLine(out, m)) out.clear();
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

enum class Field { Metric, Endpoint, Tags, Value, Timestamp, MetricType, Frequency, None };

struct FieldName {
  const char* name;
  Field field;
};
// `DecodeMetricLine` uses the index found for a key to pick its row here.
constexpr FieldName kFields[] = {
    {"Metric", Field::Metric},         {"Endpoint", Field::Endpoint},   {"Tags", Field::Tags},
    {"Value", Field::Value},           {"Timestamp", Field::Timestamp}, {"MetricType", Field::MetricType},
    {"Frequency", Field::Frequency},
};

common::Status fieldTypeError(const Json& v, const FieldName& f, const char* goType) {
  std::string what = common::JsonKindName(v);
  if (v.is_number()) what.append(" ").append(v.dump());
  return common::Status::Error("json: cannot unmarshal " + what +
                               " into Go struct field TransferRequest_MetricValue." + f.name + " of type " +
                               goType);
}

}  // namespace

// On an error `out` may be partly filled: {"Metric":"cpu","Timestamp":1.5} fails on the second key
// with the metric already set. Use it only when the status is good.
common::Status DecodeMetricLine(std::string_view line, MetricValue* out) {
  out->Clear();
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return common::Status::Error("unexpected end of JSON input");
  }
  Json doc;
  try {
    doc = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t end = msg.find("] ");
      if (end != std::string::npos) msg = msg.substr(end + 2);
    }
    return common::Status::Error(msg);
  }
  // A bare null counts as success and yields the cleared sample.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return common::Status::Error(std::string("json: cannot unmarshal ") + common::JsonKindName(doc) +
                                 " into Go value of type telvar3.TransferRequest_MetricValue");
  }
  // `ordered_json` keeps the keys in line order, so the error returned is that of the first bad
  // value in the line.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const int i = common::FieldIndex(it.key(), kFields);
    if (i < 0) continue;
    const FieldName* f = &kFields[i];
    const Json& v = it.value();
    if (v.is_null()) continue;
    switch (f->field) {
      case Field::Metric:
      case Field::Endpoint:
      case Field::Tags:
      case Field::MetricType: {
        if (!v.is_string()) return fieldTypeError(v, *f, "string");
        const auto& s = v.get_ref<const std::string&>();
        if (f->field == Field::Metric) out->set_metric(s);
        if (f->field == Field::Endpoint) out->set_endpoint(s);
        if (f->field == Field::Tags) out->set_tags(s);
        if (f->field == Field::MetricType) out->set_metrictype(s);
        break;
      }
      case Field::Value:
        // A number beyond the double range (1e999) is refused, as the platform's decoder does.
        if (!v.is_number() || !std::isfinite(v.get<double>())) return fieldTypeError(v, *f, "float64");
        out->set_value(v.get<double>());
        break;
      case Field::Timestamp:
      case Field::Frequency: {
        int64_t n;
        // The parser stores non-negative integers as unsigned, and `is_number_integer` is true for
        // them too, so this test must come first. It lets 9223372036854775808 be refused instead
        // of wrapping to a negative number; -5 takes the next branch, and 12.0, a float, is
        // refused.
        if (v.is_number_unsigned()) {
          auto u = v.get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fieldTypeError(v, *f, "int64");
          n = static_cast<int64_t>(u);
        } else if (v.is_number_integer()) {
          n = v.get<int64_t>();
        } else {
          return fieldTypeError(v, *f, "int64");
        }
        if (f->field == Field::Timestamp) out->set_timestamp(n);
        else out->set_frequency(n);
        break;
      }
      case Field::None:
        break;
    }
  }
  return {};
}

}  // namespace agent::sample
