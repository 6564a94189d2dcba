/*
 * Answers the transfer and heartbeat calls over gRPC. Each handler first passes its request to
 * SinkServer::record, which prints, keeps, holds or refuses it and returns an Outcome; the handler
 * turns that into a reply or an UNAVAILABLE status. Handlers run on gRPC's threads while other
 * threads switch modes or read results, so the switches are atomics, and the kept requests and
 * preset answers are guarded by mu_.
 */
#include "server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <thread>

#include "agent/rpc/jsonlog.h"
#include "telvar3.grpc.pb.h"

namespace sink {

namespace {
// Full gRPC method paths. They are stored with each kept request, so Requests, Count and WaitFor
// match on exactly these strings, and record picks out kUpdate for the accept limit.
const char* const kUpdate = "/telvar3.Transfer/Update";
const char* const kStringUpdate = "/telvar3.Transfer/StringUpdate";
const char* const kAlive = "/telvar3.HeartBeater/HeartbeatAlive";
const char* const kPlugins = "/telvar3.HeartBeater/MinePlugins";
const char* const kKlog = "/telvar3.HeartBeater/KernelLogConf";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

grpc::Status failure() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "sink: failure requested"); }
}  // namespace

std::string RequestLine(const std::string& method, const google::protobuf::Message& req, int64_t receivedMs) {
  agent::rpc::JSON line;
  line["method"] = method;
  // Zero means no arrival time was taken, so the key is left out altogether.
  if (receivedMs > 0) line["received"] = receivedMs;
  auto body = agent::rpc::MessageToJSON(req);
  // The token is the platform's secret: show only that one was sent.
  if (body.contains("Token")) body["Token"] = "***";
  line["request"] = std::move(body);
  return agent::rpc::DumpJSON(line);
}

// The generated service classes call back through s, which the SinkServer constructor sets before
// Start can register them.
struct SinkServer::Services {
  struct Transfer final : telvar3::Transfer::Service {
    SinkServer* s;
    grpc::Status Update(grpc::ServerContext* ctx, const telvar3::TransferRequest* req,
                        telvar3::TransferResponse* resp) override {
      // Started before record, so the reported time includes printing and keeping the request.
      const auto start = std::chrono::steady_clock::now();
      auto o = s->record(kUpdate, *req, ctx);
      if (!o.ok) return failure();
      resp->set_total(req->metricvalues_size());
      resp->set_invalid(o.invalid);
      // A negative setting selects the measured time; 0 or more is reported as it is. StringUpdate
      // measures nothing and reports 0 instead.
      resp->set_latency(o.latency >= 0 ? o.latency
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
      resp->set_message("ok");
      resp->set_sessionid(req->sessionid());
      return grpc::Status::OK;
    }
    grpc::Status StringUpdate(grpc::ServerContext* ctx, const telvar3::TransferStringRequest* req,
                              telvar3::TransferStringResponse* resp) override {
      auto o = s->record(kStringUpdate, *req, ctx);
      if (!o.ok) return failure();
      resp->set_total(req->metricvalues_size());
      resp->set_invalid(o.invalid);
      resp->set_latency(o.latency >= 0 ? o.latency : 0);
      resp->set_message("ok");
      resp->set_sessionid(req->sessionid());
      return grpc::Status::OK;
    }
  };
  struct HeartBeater final : telvar3::HeartBeater::Service {
    SinkServer* s;
    grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const telvar3::HeartbeatAliveRequest* req,
                                telvar3::HeartbeatAliveResponse* resp) override {
      if (!s->record(kAlive, *req, ctx).ok) return failure();
      resp->set_ip(req->ip());
      resp->set_count(req->count());
      resp->set_timestamp(nowSeconds());
      return grpc::Status::OK;
    }
    grpc::Status MinePlugins(grpc::ServerContext* ctx, const telvar3::AgentHeartbeatRequest* req,
                             telvar3::AgentPluginsResponse* resp) override {
      if (!s->record(kPlugins, *req, ctx).ok) return failure();
      *resp = s->pluginsAnswer();
      // Set after the assignment above, which would otherwise overwrite it with the preset
      // answer's session id.
      resp->set_sessionid(req->sessionid());
      return grpc::Status::OK;
    }
    grpc::Status KernelLogConf(grpc::ServerContext* ctx, const telvar3::KernelLogConfRequest* req,
                               telvar3::KernelLogConfResponse* resp) override {
      if (!s->record(kKlog, *req, ctx).ok) return failure();
      *resp = s->klogAnswer();
      resp->set_sessionid(req->sessionid());
      return grpc::Status::OK;
    }
  };
  Transfer transfer;
  HeartBeater heartbeater;
};

SinkServer::SinkServer(std::function<void(const std::string&)> out)
    : out_(std::move(out)), services_(std::make_unique<Services>()) {
  services_->transfer.s = this;
  services_->heartbeater.s = this;
}

SinkServer::~SinkServer() { Stop(); }

// port_ is filled in during BuildAndStart and stays 0 if the address could not be bound, so both
// results are checked.
bool SinkServer::Start(const std::string& addr) {
  grpc::ServerBuilder b;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(&services_->transfer);
  b.RegisterService(&services_->heartbeater);
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return false;
  }
  // Splits at the last colon so that IPv6 hosts survive: "[::1]:0" gives "[::1]". With an empty
  // host, as in ":5000", host_ keeps its earlier value.
  if (size_t colon = addr.rfind(':'); colon != std::string::npos && colon > 0) host_ = addr.substr(0, colon);
  stopping_ = false;
  return true;
}

// Does nothing if no server is running, so the destructor may call it again. The flag must be set
// before Shutdown, or hanging handlers would hold it up until the two-second deadline cancels
// their calls.
void SinkServer::Stop() {
  if (!server_) return;
  stopping_ = true;  // releases hanging handlers
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

SinkServer::Outcome SinkServer::record(const std::string& method, const google::protobuf::Message& req,
                                       grpc::ServerContext* ctx) {
  if (out_) {
    const int64_t at = stamp_ ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()
                              : 0;
    // Runs before any mode is looked at, so refused and hanging calls are printed too. Handlers
    // can get here concurrently; the callback has to do its own locking.
    out_(RequestLine(method, req, at));
  }
  if (keep_) {
    // The request belongs to the call and does not outlive it, hence a copy of the same concrete
    // type. It is made before taking mu_ to keep the lock short.
    std::shared_ptr<google::protobuf::Message> copy(req.New());
    copy->CopyFrom(req);
    {
      std::lock_guard lk(mu_);
      received_.push_back(Received{method, std::move(copy), ctx->peer()});
    }
    cv_.notify_all();
  }
  // Checked ahead of the other modes: a held call uses up none of the accept limit and never
  // reaches the observer. It ends as a failure once the caller cancels, its deadline passes or
  // Stop begins.
  if (hang_) {
    while (!ctx->IsCancelled() && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Outcome{false, 0, 0};
  }
  bool refused = fail_;
  if (!refused && method == kUpdate) {
    // Takes one of the updates still answered, if there is a limit.
    int64_t left = acceptLeft_.load();
    // On success left holds the value before the decrement; a failed exchange reloads it and tries
    // again. With a limit of 2, successive calls see 2, 1 and 0: two are answered, the third and
    // later ones refused, and the counter stays at 0. At -1 the loop is skipped and nothing is
    // refused.
    while (left >= 0 && !acceptLeft_.compare_exchange_weak(left, left > 0 ? left - 1 : 0)) {
    }
    refused = left == 0;
  }
  // Only what is answered as taken counts as arrived: a refused call's samples come again.
  if (observer_ && !refused) observer_(method, req);
  return Outcome{!refused, invalid_.load(), latency_.load()};
}

void SinkServer::SetAcceptLimit(int64_t n) { acceptLeft_ = n < 0 ? -1 : n; }

void SinkServer::SetPluginsAnswer(const telvar3::AgentPluginsResponse& r) {
  std::lock_guard lk(mu_);
  plugins_ = r;
}

void SinkServer::SetKlogAnswer(const telvar3::KernelLogConfResponse& r) {
  std::lock_guard lk(mu_);
  klog_ = r;
}

telvar3::AgentPluginsResponse SinkServer::pluginsAnswer() const {
  std::lock_guard lk(mu_);
  return plugins_;
}

telvar3::KernelLogConfResponse SinkServer::klogAnswer() const {
  std::lock_guard lk(mu_);
  return klog_;
}

// The returned entries share their messages with the kept ones, so they stay valid after Clear.
std::vector<Received> SinkServer::Requests(const std::string& method) const {
  std::lock_guard lk(mu_);
  if (method.empty()) return received_;
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

size_t SinkServer::Count(const std::string& method) const { return Requests(method).size(); }

// Counts everything kept since the last Clear, including requests that arrived before the wait, so
// n is a total and not a number of new arrivals. With keeping switched off nothing is added, and a
// wait for more runs into the timeout.
bool SinkServer::WaitFor(const std::string& method, size_t n, int timeoutMs) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    size_t c = 0;
    for (const auto& r : received_) c += (method.empty() || r.method == method);
    return c >= n;
  });
}

void SinkServer::Clear() {
  std::lock_guard lk(mu_);
  received_.clear();
}

}  // namespace sink
