// The local HTTP API and the bare-metal relay API.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "telvar3.pb.h"

namespace agent::delivery {
class Destination;
}
namespace agent::status {
struct Sources;
}

namespace agent::http {

// The destinations the push and upload routes forward to (the transfer service, then the gray
// one), so that their calls share the destinations' counters and logging. Set by the entry before
// the API serves; until then each route uses a destination of its own with the same settings.
void SetDestinations(agent::delivery::Destination* main, agent::delivery::Destination* gray);
agent::delivery::Destination& MainDestination();
agent::delivery::Destination& GrayDestination();

// What the status route and the status page read (owned by the entry, which sets it before the API
// serves and clears it after the API has stopped). Unset, both answer 503.
void SetStatusSources(const agent::status::Sources* sources);

// Seconds an idle keep-alive connection is kept open by the local and bare-metal servers. Short, so
// that idle clients hold few descriptors.
inline constexpr int kIdleConnectionSeconds = 5;

// The listeners of the API. The loopback one serves every route; the host-address and bare-metal ones
// answer the loopback-only routes (LoopbackOnly) as unknown routes.
enum class Listener { Loopback, Host, BareMetal };

// Whether a route is served on the loopback listener only (the list is in server.cpp).
bool LoopbackOnly(const std::string& path);
// Whether a route controls the agent (where it sends, a reload, profiling): served only to a local
// connection whose socket belongs to root or to the agent's own user; others get 403. The list is in
// server.cpp; every control route is also loopback-only.
bool ControlRoute(const std::string& path);

// Limits of every request on every listener: the whole request, headers and body, must arrive within
// the deadline, its headers within kHeaderDeadline of its first byte, and its body at
// kMinBodyBytesPerSecond or more over each kBodyRateWindow, or the connection is closed
// unanswered; a body larger than `http.max_body` is answered 413 without being read. A request whose framing is ambiguous (a repeated or non-numeric
// Content-Length, Content-Length beside Transfer-Encoding, a body on a method that takes none, a
// header line over the library's limit) is answered 400 and the connection closed, so that nothing
// of it is read as a next request. Every answer after which the connection closes says
// "Connection: close". The host-address and bare-metal listeners serve at most
// kMaxConnectionsPerAddress connections of one remote address at once, the loopback one
// kMaxConnectionsPerUser of one local user other than root and the agent's own; more are closed at
// once. All the listeners together hold as many connections as the agent's descriptors allow (its
// soft limit raised to the hard one at the start, up to 65,536, less 256 for everything else); at
// that cap the connection idle longest is closed for a new one.
inline constexpr std::chrono::seconds kRequestDeadline{30};
inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::seconds kBodyRateWindow{10};
inline constexpr uint64_t kMinBodyBytesPerSecond = 500;
inline constexpr int kMaxConnectionsPerAddress = 32;
inline constexpr int kMaxConnectionsPerUser = 64;
// The request line and headers together: a client that sends more is cut off without an answer, so
// that a request held open for the whole deadline cannot pile up headers in memory.
inline constexpr uint64_t kMaxHeaderBytes = 64 * 1024;
// Changes the deadline (tests).
void SetRequestDeadline(std::chrono::milliseconds d);

// A server for one listener, with the limits and the loopback-only filter installed.
std::shared_ptr<httplib::Server> NewServer(Listener which);
// Pending connections a listener holds before the kernel drops new ones (the library's own is 5).
inline constexpr int kListenBacklog = 512;
// Binds a server made by NewServer to host:port with the backlog above; false (errno set) when the
// address cannot be bound.
bool Bind(httplib::Server& srv, const std::string& host, int port);
// The listening socket of a bound server.
int ListeningSocket(httplib::Server& srv);
// Registers the local API's routes (profiling routes first) and the recovery handler.
void router(httplib::Server& srv);
// Registers the bare-metal relay routes.
void AddBareMetalRoutes(httplib::Server& srv);
// Registers the profiling routes under /debug/pprof/.
void routePprof(httplib::Server& srv);
// Seconds of a CPU profile for the "seconds" parameter: 30 when absent, not a number or below 1,
// at most 120.
int ProfileSeconds(const std::string& param);
// Ends the waits of CPU profiles being taken, now and later (the agent is stopping).
void StopProfiles();
// The recovery handler: a throwing handler answers 500 and the server keeps serving.
void installRecovery(httplib::Server& srv);

// Serves the local API on ip:port and 127.0.0.1:port, and the bare-metal relay on its address where
// the host has it, all on the network loop (common::NetLoop); returns once they are served. A
// listener that cannot be opened (the relay's aside), or that fails later, ends the process with
// status 1.
void StartHttp();
// Stops every server of the HTTP API (clean stop): closes the listeners and the connections, and
// waits for the requests being served; a CPU profile being taken ends at once.
void StopHttp();
// A server registered for StopHttp.
std::shared_ptr<httplib::Server> newBareMetalServer();
// Checks one uploaded sample; returns the refusal code (0 when it passes) and its message. The
// metric and tag checks apply to the local upload route only.
int CheckUploadedSample(const telvar3::TransferRequest_MetricValue& m, bool checkMetricAndTags,
                        std::string& message);

// The bare-metal relay's address, present on bare-metal hosts only.
inline constexpr const char* kBareMetalAddress = "192.168.101.1";
// A bare-metal relay server bound to `host` and the configured port, or nullptr with `err` set (and
// logged) when the address cannot be bound.
std::shared_ptr<httplib::Server> BindBareMetal(const std::string& host, std::string& err);
// Serves the bare-metal API alone on `host` and the configured port; returns the error that ended
// serving.
common::Status startHttp4BareMetal(const std::string& host = kBareMetalAddress);

// Upload mode: posts the payload to the running agent's push route, prints the outcome and ends
// the process (status 0 on HTTP 200, else 1).
[[noreturn]] void UploadMode(const std::string& data);
// The same without ending the process: returns the exit status and the printed line.
int UploadClient(const std::string& data, int port, std::string& printed);

}  // namespace agent::http
