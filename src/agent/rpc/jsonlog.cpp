/*
 * Turns protobuf messages and JSON records into text for logs. Messages become JSON through
 * reflection: one function walks the fields, another converts a single value and calls back into
 * the first for nested messages, so any message type works without code of its own. The capped
 * rendering is independent of the format, as the caller supplies the function that renders a given
 * number of samples.
 */
#include "agent/rpc/jsonlog.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/file.h"
#include "common/json_write.h"

namespace agent::rpc {

using google::protobuf::FieldDescriptor;

std::string DumpJSON(const JSON& j) { return common::GoJSON(j); }

namespace {

// The index counts only for repeated fields; singular ones are called with -1 and ignore it. Enums
// come out as their numbers, not their names.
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
    // Map fields count as repeated in reflection, so they come out as an array of entry objects
    // rather than as one JSON object.
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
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

// Single-line mode puts a space after each field, so the trailing one is stripped.
std::string ProtoTextLine(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  std::string s;
  p.PrintToString(m, &s);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string CappedRequestText(int samples, size_t bytes, const std::function<std::string(int)>& render) {
  // Room for what follows the samples in the text (closing brackets), so that the first
  // kLogRequestMax bytes of a partial rendering are those of the whole one.
  constexpr size_t kTail = 16;
  int k = std::min(samples, 4);
  std::string text = render(k);
  // Doubles the sample count until the text is surely long enough or all samples are in: with 10
  // samples it tries 4, 8, then 10. It goes on while the text has at most 1024 + 16 bytes, because
  // the closing brackets of a partial rendering may not match the whole text at that place.
  while (k < samples && text.size() <= kLogRequestMax + kTail) {
    k = std::min(samples, k * 2);
    text = render(k);
  }
  if (k == samples && text.size() <= kLogRequestMax) return text;
  // Here the text is longer than kLogRequestMax, whichever way the loop ended, so this resize can
  // only shorten it.
  text.resize(common::Utf8PrefixLength(text, kLogRequestMax));
  text += fmt::format("... ({} samples, {} bytes)", samples, bytes);
  return text;
}

}  // namespace agent::rpc
