// A protocol message as JSON the way the platform's Go code renders its generated structs: keys
// are the field names as declared, in declaration order; proto3 fields holding their zero value
// and empty repeated fields are left out; proto2 fields are written when set; 64-bit integers
// are JSON numbers; bytes are base64.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "common/json_write.h"

namespace common {

void WriteProtoJSON(JSONWriter& w, const google::protobuf::Message& m);
std::string ProtoJSON(const google::protobuf::Message& m);

}  // namespace common
