// Rendering of requests and answers for log lines: protobuf text on one line, and JSON records.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <string>

namespace agent::rpc {

// Field order is the record's own order.
using JSON = nlohmann::ordered_json;

// A record as text, through the shared Go-compatible writer (<, > and & escaped as \u003c, \u003e
// and \u0026, numbers in their shortest form).
std::string DumpJSON(const JSON& j);

// A protocol message as JSON: field names as written in the schema as keys, in declaration order,
// fields holding their zero value left out, 64-bit integers as numbers.
JSON MessageToJSON(const google::protobuf::Message& m);

// The protobuf text form of a message on a single line.
std::string ProtoTextLine(const google::protobuf::Message& m);

}  // namespace agent::rpc
