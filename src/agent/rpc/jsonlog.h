// Rendering of requests and answers for log lines: protobuf text on one line, and JSON records.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "telvar3.pb.h"

namespace agent::rpc {

// Field order is the record's own order.
using JSON = nlohmann::ordered_json;

// A record as text, through the shared Go-compatible writer (<, > and & escaped as \u003c, \u003e
// and \u0026, numbers in their shortest form).
std::string DumpJSON(const JSON& j);

// A protocol message as JSON: field names as written in the schema as keys, in declaration order,
// fields holding their zero value left out, 64-bit integers as numbers.
JSON MessageToJSON(const google::protobuf::Message& m);

// The protobuf text form of a transfer request on a single line, as the library's text printer
// writes it (fields by number, zero values left out, strings C-escaped, doubles in their shortest
// round-trip form), written directly from the message: logging a batch at every send does not
// keep the library's generic printer and reflection code in memory.
std::string TransferRequestText(const telvar3::TransferRequest& req);

// Longest request text a request log line carries.
inline constexpr size_t kLogRequestMax = 1024;

// The request text of a request log line, bounded: the whole text when it is at most kLogRequestMax
// bytes, otherwise its first kLogRequestMax bytes (never half a UTF-8 character) followed by
// "... (N samples, M bytes)", N the request's samples and M its encoded size. `render(k)` gives the
// text of the request with only its first k samples, which must be the end of the text, so a large
// batch is never rendered whole just to be cut.
std::string CappedRequestText(int samples, size_t bytes, const std::function<std::string(int)>& render);

}  // namespace agent::rpc
