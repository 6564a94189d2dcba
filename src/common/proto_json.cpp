/*
 * Renders a protobuf message as a JSON object through descriptors and reflection, so it needs no
 * knowledge of the concrete type. WriteProtoJSON walks the fields, decides which ones appear and
 * writes each key; writeScalar then writes the value, and for a message field calls WriteProtoJSON
 * again, so nesting follows the message tree. All levels share one JSONWriter, which places the
 * commas and carries the failure flag. ProtoJSON supplies that writer for callers who want just
 * the text.
 */
#include "common/proto_json.h"

#include <google/protobuf/descriptor.h>

namespace common {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Standard base64 with padding: three bytes become four characters, and a tail of one or two bytes
// is filled up with '='. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte from 0x80 up would otherwise
    // sign-extend over its neighbours' bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(tbl[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {tbl[(v >> 18) & 63], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
  }
  return out;
}

// A negative index means a singular field, otherwise it is the element's position. Reflection has
// separate accessors for the two and treats a mismatch as a fatal usage error.
void writeScalar(JSONWriter& w, const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Float(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Kept as a float for the shortest float32 digits: widened to double, 0.1f would print as
      // 0.10000000149011612.
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      std::string text;
      if (AppendJSONFloat32(text, v)) {
        w.Raw(text);
      } else {
        w.Float(v);  // marks the writer failed
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums come out as their number, not their name.
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one C++ type; only the declared type tells them apart.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        w.String(base64(v));
      } else {
        w.String(v);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      WriteProtoJSON(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

// For singular fields only. Floating-point fields compare by value, so -0.0 counts as zero while
// NaN does not. A message has no zero value, so its absence stands in for it.
bool isZero(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(m, f).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
  }
  return true;
}

}  // namespace

void WriteProtoJSON(JSONWriter& w, const Message& m) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Repeated fields branch off first because HasField and the singular getters used below do not
    // accept them.
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      // Skipped before the key is written, as a key must be followed by a value.
      if (n == 0) continue;
      w.Key(f->name());
      w.BeginArray();
      for (int k = 0; k < n; ++k) writeScalar(w, m, r, f, k);
      w.EndArray();
      continue;
    }
    // Fields with presence (proto2, messages) show when set; proto3 scalars when not zero.
    bool show = f->has_presence() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ? r->HasField(m, f)
                                                                                       : !isZero(m, r, f);
    // A field with presence that was explicitly set to 0 is therefore written, while a plain
    // proto3 scalar holding 0 is skipped.
    if (!show) continue;
    w.Key(f->name());
    writeScalar(w, m, r, f, -1);
  }
  w.EndObject();
}

std::string ProtoJSON(const Message& m) {
  JSONWriter w;
  WriteProtoJSON(w, m);
  return w.Take();
}

}  // namespace common
