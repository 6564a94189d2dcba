/*
 * Renders protobuf messages for log lines in two independent ways. MessageToJSON and scalar walk a
 * message by reflection and call each other for nested messages, while TransferRequestText writes
 * one known message type field by field through the append helpers. CappedRequestText puts a
 * length limit on a text that its callback renders, asking for more samples only while the text is
 * still short. Nothing here keeps state between calls.
 */
#include "agent/rpc/jsonlog.h"

#include <google/protobuf/descriptor.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/file.h"
#include "common/json_write.h"

namespace agent::rpc {

using google::protobuf::FieldDescriptor;

std::string DumpJSON(const JSON& j) { return common::GoJSON(j); }

namespace {

// Reads one value by the field's C++ type, not its wire type. `index` picks the element of a
// repeated field and is ignored for a singular one. A message field goes back through
// MessageToJSON, so the recursion is as deep as the message is nested.
JSON scalar(const google::protobuf::Message& m, const FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // Read by number, so an enum value the schema does not name still comes through.
    case FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageToJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

}  // namespace

JSON MessageToJSON(const google::protobuf::Message& m) {
  JSON out = JSON::object();
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      // An empty repeated field leaves no key at all, in line with singular fields that are not
      // set.
      if (n == 0) continue;
      JSON arr = JSON::array();
      for (int k = 0; k < n; ++k) arr.push_back(scalar(m, f, k));
      out[f->name()] = std::move(arr);
    } else if (r->HasField(m, f)) {  // proto3 scalars: "has" means not the zero value
      out[f->name()] = scalar(m, f, -1);
    }
  }
  return out;
}

namespace {

// Text-format escaping of a string: \n \r \t \" \' \\ by name, other bytes outside printable
// ASCII as three octal digits.
void appendEscaped(std::string& out, const std::string& v) {
  for (const char ch : v) {
    // Where char is signed, bytes from 0x80 up are negative; unsigned, they compare and shift
    // correctly below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Always three digits, so a digit that follows in the text cannot be read as part of the
          // escape. Byte 0xE4 (228) gives 3, 4 and 4, hence \344.
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + (c >> 6)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          out.push_back(ch);
        }
    }
  }
}

void appendString(std::string& out, const char* name, const std::string& v) {
  if (v.empty()) return;
  out += name;
  out += ": \"";
  appendEscaped(out, v);
  // Each item ends in a space, which separates it from the next; the caller trims the last one.
  out += "\" ";
}

void appendInt(std::string& out, const char* name, int64_t v) {
  if (v == 0) return;
  fmt::format_to(std::back_inserter(out), "{}: {} ", name, v);
}

// The shortest of 15 and 17 significant digits that reads back as the same double; "nan", "inf".
void appendDouble(std::string& out, const char* name, double v) {
  uint64_t bits;
  // Comparing the bits rather than the value tells -0.0 from +0.0, which == treats as equal.
  std::memcpy(&bits, &v, sizeof bits);
  if (bits == 0) return;  // only +0.0 is the zero value: -0.0 is printed
  out += name;
  out += ": ";
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    // 0.1 survives 15 digits and prints as "0.1". The sum 0.1 + 0.2 prints as "0.3", which reads
    // back as another double, so it is printed again as 0.30000000000000004.
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
  }
  out.push_back(' ');
}

}  // namespace

std::string TransferRequestText(const telvar3::TransferRequest& req) {
  std::string out;
  appendString(out, "SessionId", req.sessionid());
  appendString(out, "Ip", req.ip());
  for (const auto& m : req.metricvalues()) {
    out += "MetricValues { ";
    appendString(out, "Metric", m.metric());
    appendString(out, "Endpoint", m.endpoint());
    appendString(out, "Tags", m.tags());
    appendDouble(out, "Value", m.value());
    appendInt(out, "Timestamp", m.timestamp());
    appendString(out, "MetricType", m.metrictype());
    appendInt(out, "Frequency", m.frequency());
    out += "} ";
  }
  appendString(out, "Token", req.token());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string CappedRequestText(int samples, size_t bytes, const std::function<std::string(int)>& render) {
  // Room for what follows the samples in the text (closing brackets), so that the first
  // kLogRequestMax bytes of a partial rendering are those of the whole one.
  constexpr size_t kTail = 16;
  // Starts with four samples and doubles until the text is long enough to cut or all samples are
  // in: 10 samples render as 4, 8, then 10. With no samples the loop is skipped and render(0)
  // gives the whole text.
  int k = std::min(samples, 4);
  std::string text = render(k);
  while (k < samples && text.size() <= kLogRequestMax + kTail) {
    k = std::min(samples, k * 2);
    text = render(k);
  }
  // A partial text leaves the loop only when it is longer than the limit plus kTail, so it is
  // always cut. A complete text of 1030 bytes also ends the loop, fails this test and is cut.
  if (k == samples && text.size() <= kLogRequestMax) return text;
  // The prefix may be a little shorter than the limit, since it ends at a whole UTF-8 character.
  text.resize(common::Utf8PrefixLength(text, kLogRequestMax));
  text += fmt::format("... ({} samples, {} bytes)", samples, bytes);
  return text;
}

}  // namespace agent::rpc
