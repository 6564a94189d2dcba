// The transfer service client: batches of samples to the transfer (and gray) service, and uploads
// that local programs make with their own token.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "agent/sample/encoded.h"
#include "agent/sample/metric.h"
#include "agent/rpc/channel.h"
#include "agent/rpc/jsonlog.h"
#include "common/status.h"
#include "telvar3.pb.h"

namespace agent::rpc {

using StringMetricValue = telvar3::TransferStringRequest_MetricValue;
using StringMetricList = std::vector<StringMetricValue>;

// Delivers a batch to the transfer service over a pooled connection. An empty list is delivered
// without a call. `retry` on: the request line is not logged.
common::Status Update(const agent::sample::MetricList& values, bool retry);
// Delivers a batch to the gray transfer service over a connection of its own.
common::Status UpdateGray(const agent::sample::MetricList& values);
// The same two for samples already in wire form (a push): the same request, logs and counters, with
// the samples' bytes sent as they are.
common::Status UpdateEncoded(const agent::sample::EncodedSamples& samples, bool retry);
common::Status UpdateGrayEncoded(const agent::sample::EncodedSamples& samples);
// Delivers text samples to the transfer service over a connection of its own.
common::Status StringUpdate(const StringMetricList& values);

// Result map of the upload calls, rendered as a JSON object by the HTTP layer.
using ResultValue = std::variant<int64_t, std::string>;
using ResultMap = std::map<std::string, ResultValue>;
struct UploadResult {
  common::Status status;
  ResultMap result;
};
// Return codes of ThirdPartUpload.
inline constexpr int64_t kRetEmptyPoint = 110104;
inline constexpr int64_t kRetNoAddr = 110105;
inline constexpr int64_t kRetDial = 110106;
inline constexpr int64_t kRetNoToken = 110107;
inline constexpr int64_t kRetCall = 110108;
inline constexpr int64_t kRetAllInvalid = 110109;

// Sends an uploaded request with its own token. Fills in `Ip` and `SessionId` when missing, so a
// following ThirdPartyGrayUpload with the same request sends the same values.
UploadResult ThirdPartUpload(telvar3::TransferRequest& req, bool retry);
UploadResult ThirdPartyGrayUpload(telvar3::TransferRequest& req, bool retry);
std::string ResultMapJSON(const ResultMap& m);

// The log record of a text batch ("sessionid", "ip", "metricvalues"); the token is not part of it.
JSON formatTransferStringRequest(const telvar3::TransferStringRequest& req);
// The log record of an answer ("Total", "Invalid", "Latency", "Message", "SessionId").
JSON formatTransferResponse(const telvar3::TransferResponse& r);
JSON formatTransferStringResponse(const telvar3::TransferStringResponse& r);

// A fresh random (version 4) UUID, lower-case canonical text.
std::string NewSessionId();
// The error text of a failed call: "rpc error: code = <Code> desc = <message>".
std::string RpcErrorText(const CallStatus& s);

// Delivery statistics, read by the statistics page and the self-metrics.
extern std::atomic<int64_t> TransferSuccessNum;
extern std::atomic<int64_t> TransferCurrentLatency;
extern std::atomic<int64_t> TransferMaxLatency;
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartInvalidPoints;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
// Written by the receive queue and the spool resender.
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// Raises `max` to `v` when greater, without losing a concurrent higher value.
void RaiseMax(std::atomic<int64_t>& max, int64_t v);

}  // namespace agent::rpc
