// Any bytes as the body of the push route: a list of numeric samples, or of text samples when the
// values are texts. Beyond not crashing, a decoded list must be what the route forwards:
//   - written back out as JSON it decodes to the same samples (nothing lost or altered on the way);
//   - the same list inside a transfer request's "MetricValues" (the upload route's decoder)
//     decodes to the same samples, or fails on the same JSON type;
//   - where both the numeric and the text decoder accept a body, they agree on the shared fields;
//   - the one-pass reader of the usual bodies and the document decoder give the same samples and
//     errors;
//   - the one-pass encoder takes a body only when it decodes, and its bytes are the decoded
//     samples' fields of a transfer request;
//   - a body is refused as malformed exactly when the shared JSON reader refuses it (the grammar
//     of the platform's Go services, which read invalid UTF-8 in texts as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http/decode.h"
#include "common/json_read.h"
#include "common/proto_json.h"

namespace {

using agent::http::DecodeError;
using agent::http::NumericSample;
using agent::http::TextSample;

void checkError(const DecodeError& e) {
  if (!e.failed) {
    if (e.syntax || !e.text.empty()) __builtin_trap();
    return;
  }
  if (e.text.empty()) __builtin_trap();
  // The route tells a text value from any other failure by the type error's field and JSON type.
  if (!e.syntax && e.jsonType.empty()) __builtin_trap();
}

template <class Sample>
std::string encodeList(const std::vector<Sample>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += common::ProtoJSON(list[i]);
  }
  return out + "]";
}

template <class Sample, class Decode>
void roundTrip(const std::vector<Sample>& decoded, Decode decode) {
  std::string once = encodeList(decoded);
  std::vector<Sample> back;
  if (decode(once, back).failed) __builtin_trap();
  if (back.size() != decoded.size()) __builtin_trap();
  if (encodeList(back) != once) __builtin_trap();
}

// The list decoder of the push route against the nested list decoder of the upload route.
void sameAsUploadList(const std::string& body, const DecodeError& err, const std::vector<NumericSample>& list) {
  if (err.syntax) return;  // the wrapped text would not be the same document
  telvar3::TransferRequest req;
  DecodeError werr = agent::http::DecodeTransferRequest("{\"MetricValues\":" + body + "}", req);
  if (werr.failed != err.failed || werr.syntax) __builtin_trap();
  if (err.failed) {
    if (werr.jsonType != err.jsonType) __builtin_trap();
    if (werr.field != (err.field.empty() ? "MetricValues" : err.field)) __builtin_trap();
    return;
  }
  if (static_cast<size_t>(req.metricvalues_size()) != list.size()) __builtin_trap();
  for (size_t i = 0; i < list.size(); ++i) {
    if (req.metricvalues(static_cast<int>(i)).SerializeAsString() != list[i].SerializeAsString()) __builtin_trap();
  }
}

template <class Sample>
void sameAsDocument(const std::string& body, const DecodeError& err, const std::vector<Sample>& list,
                    DecodeError (*document)(const std::string&, std::vector<Sample>&)) {
  std::vector<Sample> other;
  DecodeError derr = document(body, other);
  if (derr.failed != err.failed || derr.syntax != err.syntax || derr.text != err.text || derr.field != err.field ||
      derr.jsonType != err.jsonType || other.size() != list.size())
    __builtin_trap();
  for (size_t i = 0; i < list.size(); ++i) {
    if (other[i].SerializeAsString() != list[i].SerializeAsString()) __builtin_trap();
  }
}

// The push route's one-pass encoder against the decoder: what it takes decodes, to the same samples.
void sameAsEncoded(const std::string& body, const DecodeError& err, const std::vector<NumericSample>& list) {
  agent::sample::EncodedSamples enc;
  int missing = 0;
  if (!agent::http::EncodeNumericSamples(body, enc, missing)) {
    if (!enc.wire.empty() || enc.count != 0 || missing != 0) __builtin_trap();
    return;
  }
  if (err.failed || enc.count != static_cast<int>(list.size())) __builtin_trap();
  telvar3::TransferRequest req;
  int lacking = 0;
  for (const auto& m : list) {
    *req.add_metricvalues() = m;
    if (m.metric().empty() || m.endpoint().empty()) ++lacking;
  }
  if (req.SerializeAsString() != enc.wire || lacking != missing) __builtin_trap();
}

void sharedFields(const std::vector<NumericSample>& num, const std::vector<TextSample>& text) {
  if (num.size() != text.size()) __builtin_trap();
  for (size_t i = 0; i < num.size(); ++i) {
    const auto& n = num[i];
    const auto& t = text[i];
    if (n.metric() != t.metric() || n.endpoint() != t.endpoint() || n.tags() != t.tags() ||
        n.timestamp() != t.timestamp())
      __builtin_trap();
    // Only a body without any value decodes both ways.
    if (n.value() != 0 || !t.value().empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);

  std::vector<NumericSample> num;
  DecodeError nerr = agent::http::DecodeNumericSamples(body, num);
  checkError(nerr);
  std::vector<TextSample> text;
  DecodeError terr = agent::http::DecodeTextSamples(body, text);
  checkError(terr);
  sameAsDocument(body, nerr, num, agent::http::detail::DecodeNumericSamplesFromDocument);
  sameAsDocument(body, terr, text, agent::http::detail::DecodeTextSamplesFromDocument);

  nlohmann::ordered_json doc;
  common::JsonErr jerr;
  bool isJson = common::ParseJson(body, doc, jerr);
  if (nerr.syntax == isJson || terr.syntax == isJson) __builtin_trap();

  if (!nerr.failed) roundTrip(num, agent::http::DecodeNumericSamples);
  if (!terr.failed) roundTrip(text, agent::http::DecodeTextSamples);
  if (!nerr.failed && !terr.failed) sharedFields(num, text);
  sameAsUploadList(body, nerr, num);
  sameAsEncoded(body, nerr, num);
  return 0;
}
