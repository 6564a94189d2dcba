// The agent's own client for unary gRPC calls: HTTP/2 (nghttp2) over a non-blocking socket on the
// network loop, one connection per channel. A call blocks its caller until the answer, the
// deadline or a failure; the socket, the deadline timers and flow control live on the loop.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "agent/rpc/call_status.h"

namespace common {
class EventLoop;
}

namespace agent::rpc {

// The states of a connection, as a pool asks them.
enum class ChannelState { Idle, Connecting, Ready, TransientFailure, Shutdown };

// One connection to one target. Idle until its first call; after the peer closes it or sends
// GOAWAY it is idle again and the next call dials anew; a failed dial leaves it in transient
// failure for a back-off (1 s, growing to 120 s), during which calls fail at once.
class Channel {
 public:
  // `target` is "host:port", "[v6addr]:port" or "v4addr:port". Null for a target that cannot be
  // one (no port, a port out of range, an empty host). `viaProxy`: the connection goes through the
  // HTTP CONNECT proxy the environment names (grpc_proxy, https_proxy, http_proxy; no_grpc_proxy,
  // no_proxy), as gRPC's own channels do.
  static std::shared_ptr<Channel> Create(const std::string& target, bool viaProxy = false);
  static std::shared_ptr<Channel> Create(const std::string& target, bool viaProxy, common::EventLoop& loop);
  virtual ~Channel() = default;

  // The state now; `tryToConnect` dials an idle channel.
  virtual ChannelState State(bool tryToConnect = false) = 0;
  // Whether the connection that was up has ended (closed by the peer, GOAWAY, broken) with no other
  // up since: the channel is idle again, and a pool had better dial anew than reuse it.
  virtual bool Disconnected() const = 0;
  // One unary call to `path` ("/package.Service/Method"). The request message is `pieces` one
  // after the other, sent without being copied together; they must stay valid until the call
  // returns. The answer's message bytes go to `response`.
  virtual CallStatus Call(std::string_view path, std::initializer_list<std::string_view> pieces,
                          std::chrono::system_clock::time_point deadline, std::string& response) = 0;
  virtual const std::string& Target() const = 0;
};

// A call of serialised protobuf messages: the request is serialised here, the answer parsed into
// `resp` (an answer that does not parse is INTERNAL).
CallStatus UnaryCall(Channel& ch, std::string_view path, const google::protobuf::MessageLite& req,
                     std::chrono::system_clock::time_point deadline, google::protobuf::MessageLite& resp);

}  // namespace agent::rpc
