// Decoding of protocol messages sent as JSON to the local and bare-metal APIs, with the rules the
// platform's tools expect: keys matched exactly or else without regard to letter case, unknown keys
// ignored, null leaves a field unset, a value of the wrong JSON type is an error (the first one is
// reported, the rest of the document is still decoded).
#pragma once

#include <string>
#include <vector>

#include "agent/sample/encoded.h"
#include "telvar3.pb.h"

namespace agent::http {

struct DecodeError {
  bool failed = false;
  bool syntax = false;     // not JSON at all
  std::string field;       // field whose value had the wrong type ("Value", "Timestamp", ...)
  std::string jsonType;    // JSON type found: "string", "number", "bool", "array", "object", "number 1.5"
  std::string text;        // the error's text
};

using NumericSample = telvar3::TransferRequest_MetricValue;
using TextSample = telvar3::TransferStringRequest_MetricValue;

DecodeError DecodeNumericSamples(const std::string& body, std::vector<NumericSample>& out);
// A push body's numeric samples straight into the transfer request's wire form, in one pass and
// without a message per sample. Only the usual body is taken (an array of flat objects with plain
// values of the right JSON type); false for any other, which DecodeNumericSamples then reads, and
// `out` is left empty. `missingMetricOrEndpoint` counts the samples that lack either.
bool EncodeNumericSamples(const std::string& body, agent::sample::EncodedSamples& out, int& missingMetricOrEndpoint);
DecodeError DecodeTextSamples(const std::string& body, std::vector<TextSample>& out);
namespace detail {
// The same decoders always going through a whole JSON document, the path the ones above take for
// any body their one-pass reader does not handle. For tests that hold the two paths to each other.
DecodeError DecodeNumericSamplesFromDocument(const std::string& body, std::vector<NumericSample>& out);
DecodeError DecodeTextSamplesFromDocument(const std::string& body, std::vector<TextSample>& out);
}  // namespace detail
DecodeError DecodeTransferRequest(const std::string& body, telvar3::TransferRequest& out);
DecodeError DecodeHeartbeatAliveRequest(const std::string& body, telvar3::HeartbeatAliveRequest& out);
DecodeError DecodeAgentHeartbeatRequest(const std::string& body, telvar3::AgentHeartbeatRequest& out);

}  // namespace agent::http
