#include "agent/rpc/transfer.h"

#include <google/protobuf/io/coded_stream.h>

#include <chrono>

#include "agent/config/config.h"
#include "agent/rpc/pool.h"
#include "common/random.h"
#include "log/logger.h"
#include "telvar3.pb.h"
#include "agent/discovery/container.h"

namespace agent::rpc {

std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

std::string NewSessionId() { return common::RandomUuid(); }

std::string RpcErrorText(const CallStatus& s) {
  static const char* const names[] = {
      "OK",       "Canceled",           "Unknown",   "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const int c = static_cast<int>(s.error_code());
  const std::string code = (c >= 0 && c <= 16) ? names[c] : "Code(" + std::to_string(c) + ")";
  return "rpc error: code = " + code + " desc = " + s.error_message();
}

namespace {

// Both answers of the transfer service carry the same five fields.
template <class Response>
JSON formatResponse(const Response& r) {
  JSON j;
  j["Total"] = r.total();
  j["Invalid"] = r.invalid();
  j["Latency"] = r.latency();
  j["Message"] = r.message();
  j["SessionId"] = r.sessionid();
  return j;
}

}  // namespace

JSON formatTransferResponse(const telvar3::TransferResponse& r) { return formatResponse(r); }

JSON formatTransferStringResponse(const telvar3::TransferStringResponse& r) { return formatResponse(r); }

JSON formatTransferStringRequest(const telvar3::TransferStringRequest& req) {
  JSON j;
  j["sessionid"] = req.sessionid();
  j["ip"] = req.ip();
  JSON list = JSON::array();
  for (const auto& m : req.metricvalues()) {
    JSON e;
    e["metric"] = m.metric();
    e["endpoint"] = m.endpoint();
    e["tags"] = m.tags();
    e["value"] = m.value();
    e["timestamp"] = m.timestamp();
    list.push_back(std::move(e));
  }
  j["metricvalues"] = std::move(list);
  return j;
}

std::string ResultMapJSON(const ResultMap& m) {
  JSON j = JSON::object();
  for (const auto& kv : m) {
    // A named key rather than a structured binding: clang 14 cannot capture bindings.
    const auto& k = kv.first;
    std::visit([&j, &k](const auto& x) { j[k] = x; }, kv.second);
  }
  return DumpJSON(j);
}

namespace {

// One instance registered under the short name, as "ip:port".
bool instanceAddr(const char* name, std::string& out) {
  auto inst = agent::discovery::GetInstance(name);
  if (!inst) return false;
  out = inst->first + ":" + std::to_string(inst->second);
  return true;
}

// "transfer.addr" when set, else one instance of "transferns"; the gray service only registers.
bool serviceAddr(bool gray, std::string& out) {
  if (gray) return instanceAddr("transfergray", out);
  auto cfg = agent::config::Config();
  if (cfg->Transfer.Addr.empty()) return instanceAddr("transferns", out);
  out = cfg->Transfer.Addr;
  return true;
}

std::chrono::system_clock::time_point callDeadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(agent::config::Config()->Transfer.Timeout);
}

// A batch of the agent's own whose samples are already in wire form (a push): the fields around
// them in a request without samples.
struct EncodedRequest {
  telvar3::TransferRequest fields;  // session id, ip and token
  const agent::sample::EncodedSamples* samples = nullptr;

  int metricvalues_size() const { return samples->count; }
  const std::string& token() const { return fields.token(); }
  // The fields numbered before the samples', and the one after them, serialised.
  std::string Head() const {
    telvar3::TransferRequest h;
    h.set_sessionid(fields.sessionid());
    h.set_ip(fields.ip());
    return h.SerializeAsString();
  }
  std::string Tail() const {
    telvar3::TransferRequest t;
    t.set_token(fields.token());
    return t.SerializeAsString();
  }
};

// The request as its log line shows it: the first k samples, and never the token.
template <class Req>
Req withFirstSamples(const Req& req, int k) {
  Req part;
  part.set_sessionid(req.sessionid());
  part.set_ip(req.ip());
  auto* mv = part.mutable_metricvalues();
  mv->Reserve(k);
  for (int i = 0; i < k; ++i) *mv->Add() = req.metricvalues(i);
  return part;
}

// Encoded size of the request without its token.
template <class Req>
size_t sizeWithoutToken(const Req& req) {
  size_t n = req.ByteSizeLong();
  const size_t t = req.token().size();
  if (t > 0) n -= 1 + google::protobuf::io::CodedOutputStream::VarintSize64(t) + t;
  return n;
}

// Protobuf text of a transfer request, bounded for the log.
std::string requestLine(const telvar3::TransferRequest& req) {
  return CappedRequestText(req.metricvalues_size(), sizeWithoutToken(req),
                           [&](int k) { return TransferRequestText(withFirstSamples(req, k)); });
}

// The same line for a request whose samples are encoded: only the samples shown are decoded.
std::string requestLine(const EncodedRequest& req) {
  const size_t size = sizeWithoutToken(req.fields) + req.samples->wire.size();
  return CappedRequestText(req.metricvalues_size(), size, [&](int k) {
    telvar3::TransferRequest part;
    part.set_sessionid(req.fields.sessionid());
    part.set_ip(req.fields.ip());
    part.mutable_metricvalues()->Reserve(k);
    req.samples->ForFirst(k, [&part](const agent::sample::MetricValue& m) { *part.add_metricvalues() = m; });
    return TransferRequestText(part);
  });
}

// JSON of a text-sample request, bounded for the log.
std::string requestLine(const telvar3::TransferStringRequest& req) {
  return CappedRequestText(req.metricvalues_size(), sizeWithoutToken(req), [&](int k) {
    return DumpJSON(formatTransferStringRequest(withFirstSamples(req, k)));
  });
}

// The method a request goes to.
CallStatus invoke(Channel& ch, std::chrono::system_clock::time_point deadline, const telvar3::TransferRequest& req,
                  telvar3::TransferResponse& resp) {
  return UnaryCall(ch, "/telvar3.Transfer/Update", req, deadline, resp);
}

CallStatus invoke(Channel& ch, std::chrono::system_clock::time_point deadline,
                  const telvar3::TransferStringRequest& req, telvar3::TransferStringResponse& resp) {
  return UnaryCall(ch, "/telvar3.Transfer/StringUpdate", req, deadline, resp);
}

// The same call as the first one above, for a request whose samples are already encoded: the
// fields around them are serialised here, and the three pieces go out as one message without
// being copied together. The bytes are those the request would serialise to.
CallStatus invoke(Channel& ch, std::chrono::system_clock::time_point deadline, const EncodedRequest& req,
                  telvar3::TransferResponse& resp) {
  const std::string head = req.Head(), tail = req.Tail();
  std::string answer;
  auto status = ch.Call("/telvar3.Transfer/Update", {head, req.samples->wire, tail}, deadline, answer);
  if (status.ok() && !resp.ParseFromString(answer)) {
    return CallStatus(StatusCode::INTERNAL, "cannot decode the transfer service's answer");
  }
  return status;
}

// A batch of the agent's own: a new session id, the agent's ip and token.
template <class Req, class Value>
common::Status fillBatch(Req& req, const std::vector<Value>& values) {
  req.set_sessionid(NewSessionId());
  req.set_ip(agent::config::Config()->Ip);
  auto* mv = req.mutable_metricvalues();
  mv->Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) *mv->Add() = v;
  req.set_token(agent::config::TransferToken());
  return {};
}

common::Status fillBatch(EncodedRequest& req, const agent::sample::EncodedSamples& samples) {
  req.fields.set_sessionid(NewSessionId());
  req.fields.set_ip(agent::config::Config()->Ip);
  req.fields.set_token(agent::config::TransferToken());
  req.samples = &samples;
  return {};
}

// Hands a pooled connection back on every exit path.
struct ConnCloser {
  GrpcConnPtr conn;
  ~ConnCloser() {
    if (conn) conn->Close();
  }
};

// The statistics a delivered call moves.
struct DeliveryStats {
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& currentLatency;
  std::atomic<int64_t>& maxLatency;
};

const DeliveryStats kTransferStats{TransferSuccessNum, TransferCurrentLatency, TransferMaxLatency};

// What a call does its own way; the sequence around it is transferCall's.
struct CallPlan {
  const char* tag;         // starts every line of the call
  const char* noAddrLine;  // logged as it is when no address is known
  bool gray;               // address from "transfergray", not transfer.addr or "transferns"
  bool pooled;             // a pooled connection rather than one dialled for this call
  const DeliveryStats* stats;  // null: the call moves no statistics
};

// Where a call stopped; the uploads answer each with a code of its own.
enum class Stage { Done, Address, Connect, Prepare, Call };

template <class Resp>
struct CallResult {
  Stage stoppedAt = Stage::Done;
  common::Status status;
  Resp resp;
};

// Address, connection, deadline, request line, call, then the error or the answer line. `prepare`
// completes the request once a connection is had, and logs its own failure.
template <class Resp, class Req, class Prepare>
CallResult<Resp> transferCall(const CallPlan& p, Req& req, bool logRequest, Prepare&& prepare) {
  CallResult<Resp> out;
  auto stop = [&out](Stage at, common::Status st) {
    out.stoppedAt = at;
    out.status = std::move(st);
    return std::move(out);
  };
  const std::string tag = p.tag;
  std::string addr;
  if (!serviceAddr(p.gray, addr)) {
    logging::ERROR(p.noAddrLine);
    return stop(Stage::Address, common::Status::Error(p.gray ? "get UpdateGary addr from zk failed"
                                                             : "get transfer addr from zk failed"));
  }
  std::shared_ptr<Channel> ch;
  ConnCloser closer;
  if (p.pooled) {
    auto got = GGrpcCache().GetOneConn(addr);
    // The pool may hand out a connection to another address; the lines name that one.
    if (!got.existedAddr.empty()) addr = got.existedAddr;
    if (!got.status.ok()) {
      logging::ERRORF(tag + " connect to transfer failed, add:%s, error:%s\n", addr, got.status.message());
      return stop(Stage::Connect, got.status);
    }
    closer.conn = got.conn;
    ch = got.conn->C;
    if (got.isNewCreated) CountTransferCreate();
  } else if (auto st = DialFresh(addr, ch); !st.ok()) {
    logging::ERRORF(tag + " connection to transfer %s failed: %s", addr, st.message());
    return stop(Stage::Connect, st);
  }
  if (auto st = prepare(req); !st.ok()) return stop(Stage::Prepare, st);

  const auto deadline = callDeadline();
  if (logRequest && logging::Enabled(logging::LevelInfo)) {
    logging::INFOF(tag + " request to transfer: %s,body: %s", addr, requestLine(req));
  }
  auto s = invoke(*ch, deadline, req, out.resp);
  if (!s.ok()) {
    const std::string err = RpcErrorText(s);
    logging::ERRORF(tag + " sender to transfer: %s failed: %s", addr, err);
    return stop(Stage::Call, common::Status::Error(err));
  }
  if (p.stats) {
    p.stats->success.fetch_add(req.metricvalues_size());
    p.stats->currentLatency.store(out.resp.latency());
    RaiseMax(p.stats->maxLatency, out.resp.latency());
  }
  if (logging::Enabled(logging::LevelInfo)) {
    logging::INFOF(tag + " response from transfer: %s,body: %s", addr, DumpJSON(formatResponse(out.resp)));
  }
  return out;
}

const CallPlan kUpdatePlan{.tag = "[grpc][Update]",
                           .noAddrLine = "[grpc][Update] get transfer addr from zk failed:",
                           .gray = false,
                           .pooled = true,
                           .stats = &kTransferStats};
const CallPlan kUpdateGrayPlan{.tag = "[grpc][UpdateGary]",
                               .noAddrLine = "[grpc][UpdateGary] get transfer addr from zk failed:",
                               .gray = true,
                               .pooled = false,
                               .stats = nullptr};
const CallPlan kStringUpdatePlan{.tag = "[grpc][StringUpdate]",
                                 .noAddrLine = "[grpc][StringUpdate] get transfer addr from zk failed:",
                                 .gray = false,
                                 .pooled = false,
                                 .stats = nullptr};

}  // namespace

common::Status Update(const agent::sample::MetricList& values, bool retry) {
  if (values.empty()) return {};
  telvar3::TransferRequest req;
  return transferCall<telvar3::TransferResponse>(kUpdatePlan, req, !retry,
                                                 [&values](auto& r) { return fillBatch(r, values); })
      .status;
}

common::Status UpdateGray(const agent::sample::MetricList& values) {
  telvar3::TransferRequest req;
  return transferCall<telvar3::TransferResponse>(kUpdateGrayPlan, req, true,
                                                 [&values](auto& r) { return fillBatch(r, values); })
      .status;
}

common::Status UpdateEncoded(const agent::sample::EncodedSamples& samples, bool retry) {
  if (samples.count == 0) return {};
  EncodedRequest req;
  return transferCall<telvar3::TransferResponse>(kUpdatePlan, req, !retry,
                                                 [&samples](auto& r) { return fillBatch(r, samples); })
      .status;
}

common::Status UpdateGrayEncoded(const agent::sample::EncodedSamples& samples) {
  EncodedRequest req;
  return transferCall<telvar3::TransferResponse>(kUpdateGrayPlan, req, true,
                                                 [&samples](auto& r) { return fillBatch(r, samples); })
      .status;
}

common::Status StringUpdate(const StringMetricList& values) {
  telvar3::TransferStringRequest req;
  return transferCall<telvar3::TransferStringResponse>(kStringUpdatePlan, req, true,
                                                       [&values](auto& r) { return fillBatch(r, values); })
      .status;
}

namespace {

// What differs between the upload to the transfer service and the one to the gray service.
struct UploadFlavour {
  CallPlan call;
  std::atomic<int64_t>& invalidPoints;
};

UploadResult upload(telvar3::TransferRequest& req, bool retry, const UploadFlavour& f) {
  UploadResult out;
  auto& m = out.result;
  const bool gray = f.call.gray;
  const int64_t n = req.metricvalues_size();
  m["Total"] = n;
  if (gray) {
    m["Invalid"] = int64_t{0};
    m["SessionID"] = req.sessionid();
  } else {
    m["Valid"] = int64_t{0};
    m["SessionId"] = req.sessionid();
  }
  auto fail = [&](const std::string& msg, int64_t code, common::Status st) {
    m["Message"] = msg;
    if (!gray) m["RetCode"] = code;
    out.status = std::move(st);
    return out;
  };
  if (n == 0) {
    if (!gray) {
      m["Message"] = std::string("empty point");
      m["RetCode"] = kRetEmptyPoint;
    }
    return out;
  }
  // The identifiers are filled in once the connection is had, and stay in the caller's request.
  auto sent = transferCall<telvar3::TransferResponse>(f.call, req, !retry, [&f](telvar3::TransferRequest& r) {
    if (r.ip().empty()) r.set_ip(agent::config::Config()->Ip);
    if (r.sessionid().empty()) r.set_sessionid(NewSessionId());
    if (!r.token().empty()) return common::Status{};
    logging::ERROR(std::string(f.call.tag) + " Third part request token is empty");
    return common::Status::Error("Third part request token is empty");
  });
  switch (sent.stoppedAt) {
    case Stage::Done:
      break;
    case Stage::Address:
      return fail("get transfer addr from zk failed", kRetNoAddr, sent.status);
    case Stage::Connect:
      return fail(sent.status.message(), kRetDial, sent.status);
    case Stage::Prepare:
      return fail(sent.status.message(), kRetNoToken, sent.status);
    case Stage::Call:
      return fail(sent.status.message(), kRetCall, sent.status);
  }
  const auto& resp = sent.resp;
  const int64_t k = resp.invalid();
  if (k < 1) {
    m["Valid"] = n;
    return out;
  }
  f.invalidPoints.store(k);
  // A service claiming more rejections than samples sent is treated as rejecting them all, so the
  // uploader never sees a negative "Valid".
  if (k >= n) {
    m["Invalid"] = k;
    const std::string msg = fmt::sprintf("points total:%d,invalid num:%d", gray ? resp.total() : n, k);
    return fail(msg, kRetAllInvalid, common::Status::Error(msg));
  }
  m["Valid"] = n - k;
  m["Invalid"] = k;
  m["Message"] = fmt::sprintf("points total:%d,invalid num:%d", resp.total(), k);
  return out;
}

const DeliveryStats kUploadStats{ThirdPartSuccessNum, ThirdPartCurrentLatency, ThirdPartMaxLatency};
const DeliveryStats kGrayUploadStats{ThirdPartGraySuccessNum, ThirdPartGrayCurrentLatency, ThirdPartGrayMaxLatency};

const UploadFlavour kUpload{{.tag = "[grpc][ThirdPartUpdate]",
                             .noAddrLine = "[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
                             .gray = false,
                             .pooled = false,
                             .stats = &kUploadStats},
                            ThirdPartInvalidPoints};
// Its line for a missing address has no colon, unlike the others.
const UploadFlavour kGrayUpload{{.tag = "[grpc][ThirdPartGaryUpload]",
                                 .noAddrLine = "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed",
                                 .gray = true,
                                 .pooled = false,
                                 .stats = &kGrayUploadStats},
                                ThirdPartGrayInvalidPoints};

}  // namespace

UploadResult ThirdPartUpload(telvar3::TransferRequest& req, bool retry) { return upload(req, retry, kUpload); }

UploadResult ThirdPartyGrayUpload(telvar3::TransferRequest& req, bool retry) {
  return upload(req, retry, kGrayUpload);
}

}  // namespace agent::rpc
