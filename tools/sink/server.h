// A small transfer + heartbeat service for tests and demos: answers every call of telvar3.Transfer
// and telvar3.HeartBeater, prints each request as one JSON line and keeps it for inspection.
// Failure modes switch at run time so callers can be made to fail and recover.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvar3.pb.h"

namespace sink {

struct Received {
  std::string method;  // "/telvar3.Transfer/Update", ...
  std::shared_ptr<google::protobuf::Message> request;
  std::string peer;  // the caller's connection, e.g. "ipv4:127.0.0.1:40312"
};

class SinkServer {
 public:
  // `out` receives one JSON line per request (without the line end); null prints nothing.
  explicit SinkServer(std::function<void(const std::string&)> out = nullptr);
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // Listens on `addr` ("127.0.0.1:0" picks a free port). False when the address cannot be bound.
  bool Start(const std::string& addr = "127.0.0.1:0");
  void Stop();
  int port() const { return port_; }
  // The host it listens on ("127.0.0.1", "[::1]") with the port it got.
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // Answer every call with an error status.
  void SetFail(bool on) { fail_ = on; }
  // Never answer; a call ends at its own deadline.
  void SetHang(bool on) { hang_ = on; }
  // Report this many invalid samples in every transfer answer.
  void SetInvalid(int64_t n) { invalid_ = n; }
  // Of the transfer updates from now on, answer the first `n` and fail the rest (as SetFail does);
  // negative: no such limit. Only a counter is kept.
  void SetAcceptLimit(int64_t n);
  // Each printed line also carries "received": the milliseconds since the epoch at its arrival.
  void SetStamp(bool on) { stamp_ = on; }
  // Latency reported in transfer answers; negative: the handling time in milliseconds.
  void SetLatency(int64_t ms) { latency_ = ms; }
  // Whether requests are kept for Requests/Count/WaitFor (on by default). A long-running sink
  // that only counts (the fleet benchmark's) keeps none, so its memory stays bounded.
  void SetKeep(bool on) { keep_ = on; }
  // Called with every request the sink takes (not one it refuses or holds), on the handler's thread.
  using Observer = std::function<void(const std::string& method, const google::protobuf::Message& req)>;
  void SetObserver(Observer fn) { observer_ = std::move(fn); }
  // Answers of the plugin and kernel-log calls (the session id is echoed over them).
  void SetPluginsAnswer(const telvar3::AgentPluginsResponse& r);
  void SetKlogAnswer(const telvar3::KernelLogConfResponse& r);
  bool fail() const { return fail_; }
  bool hang() const { return hang_; }
  int64_t invalid() const { return invalid_; }

  // Requests received so far (every method or one method).
  std::vector<Received> Requests(const std::string& method = "") const;
  size_t Count(const std::string& method = "") const;
  // Waits until `n` requests of `method` arrived or `timeoutMs` passed; true when they did.
  bool WaitFor(const std::string& method, size_t n, int timeoutMs = 5000) const;
  void Clear();

  // Called by the service handlers.
  struct Outcome {
    bool ok;
    int64_t invalid;
    int64_t latency;
  };
  Outcome record(const std::string& method, const google::protobuf::Message& req, grpc::ServerContext* ctx);
  telvar3::AgentPluginsResponse pluginsAnswer() const;
  telvar3::KernelLogConfResponse klogAnswer() const;

 private:
  struct Services;
  std::function<void(const std::string&)> out_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  std::atomic<bool> fail_{false};
  std::atomic<bool> hang_{false};
  std::atomic<int64_t> invalid_{0};
  std::atomic<int64_t> latency_{-1};
  std::atomic<int64_t> acceptLeft_{-1};  // updates still answered; -1: no limit
  std::atomic<bool> stamp_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keep_{true};
  Observer observer_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_;
  telvar3::AgentPluginsResponse plugins_;
  telvar3::KernelLogConfResponse klog_;
};

// The JSON line printed for a request: {"method": ..., "request": {...}} with the token masked, and
// "received" (ms since the epoch) when `receivedMs` is positive.
std::string RequestLine(const std::string& method, const google::protobuf::Message& req, int64_t receivedMs = 0);

}  // namespace sink
