// Any bytes as the body of the upload routes: a transfer request (local and bare-metal upload), a
// heartbeat request and a plugin request (bare-metal relay). Beyond not crashing:
//   - a decoded request written back out as JSON decodes to the same request, so what is relayed
//     is what was sent;
//   - the three decoders read the fields they share ("Ip", "SessionId") the same way;
//   - a body is refused as malformed exactly when the shared JSON reader refuses it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/http/decode.h"
#include "common/json_read.h"
#include "common/proto_json.h"

namespace {

using agent::http::DecodeError;

void checkError(const DecodeError& e, bool isJson) {
  if (e.syntax == isJson) __builtin_trap();
  if (!e.failed) {
    if (e.syntax || !e.text.empty()) __builtin_trap();
    return;
  }
  if (e.text.empty()) __builtin_trap();
  if (!e.syntax && e.jsonType.empty()) __builtin_trap();
}

template <class Msg>
void roundTrip(const Msg& decoded, DecodeError (*decode)(const std::string&, Msg&)) {
  std::string once = common::ProtoJSON(decoded);
  Msg back;
  if (decode(once, back).failed) __builtin_trap();
  if (common::ProtoJSON(back) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json doc;
  common::JsonErr jerr;
  bool isJson = common::ParseJson(body, doc, jerr);

  telvar3::TransferRequest upload;
  DecodeError uerr = agent::http::DecodeTransferRequest(body, upload);
  checkError(uerr, isJson);
  telvar3::HeartbeatAliveRequest alive;
  DecodeError herr = agent::http::DecodeHeartbeatAliveRequest(body, alive);
  checkError(herr, isJson);
  telvar3::AgentHeartbeatRequest plugins;
  DecodeError perr = agent::http::DecodeAgentHeartbeatRequest(body, plugins);
  checkError(perr, isJson);

  if (!uerr.failed) roundTrip(upload, agent::http::DecodeTransferRequest);
  if (!herr.failed) roundTrip(alive, agent::http::DecodeHeartbeatAliveRequest);
  if (!perr.failed) roundTrip(plugins, agent::http::DecodeAgentHeartbeatRequest);

  if (!uerr.failed && !herr.failed && (upload.ip() != alive.ip() || upload.sessionid() != alive.sessionid()))
    __builtin_trap();
  if (!herr.failed && !perr.failed && (alive.ip() != plugins.ip() || alive.sessionid() != plugins.sessionid()))
    __builtin_trap();
  return 0;
}
