#include "agent/rpc/channel.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "agent/rpc/grpc_wire.h"
#include "common/event_loop.h"

namespace agent::rpc {
namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr size_t kMaxReceive = 4 * 1024 * 1024;  // gRPC's default receive limit
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnWindow = 8 << 20;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kFirstBackoff = std::chrono::milliseconds(1000);
constexpr auto kMaxBackoff = std::chrono::milliseconds(120000);
const char* const kUserAgent = "telvar3-agent/" AGENT_VERSION;
const char* const kShutdownText = "Channel shutdown";

struct Core;
struct Conn;

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string name;  // "ipv4:127.0.0.1:80", "ipv6:[::1]:80"
};

struct CallState {
  Core* core = nullptr;
  std::string_view path;
  const std::string_view* pieces = nullptr;
  size_t npieces = 0;
  size_t total = 0;
  Clock::time_point deadline;

  // Loop thread only.
  event* timer = nullptr;
  Conn* conn = nullptr;
  int32_t stream = -1;
  bool finished = false;
  bool retried = false;
  unsigned char head[5]{};
  size_t sent = 0;  // of the 5 prefix bytes and the pieces
  size_t piece = 0, pieceOff = 0;
  int httpStatus = 0;
  bool haveGrpcStatus = false;
  int grpcStatus = 0;
  std::string grpcMessage;
  unsigned char prefix[5]{};
  size_t prefixGot = 0;
  size_t msgLeft = 0;
  int messages = 0;
  std::string body;

  // Hand-over to the caller.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CallStatus result;

  void resetForRetry() {
    conn = nullptr;
    stream = -1;
    sent = piece = pieceOff = 0;
    httpStatus = 0;
    haveGrpcStatus = false;
    grpcStatus = 0;
    grpcMessage.clear();
    prefixGot = msgLeft = 0;
    messages = 0;
    body.clear();
  }
};

enum class Phase { Dialing, Proxy, Ready, Draining };

struct Conn {
  Core* core = nullptr;
  int fd = -1;
  event* rev = nullptr;
  event* wev = nullptr;
  event* connectTimer = nullptr;
  nghttp2_session* session = nullptr;
  Phase phase = Phase::Dialing;
  std::vector<Addr> addrs;
  size_t addrIdx = 0;
  std::string lastError;
  std::map<int32_t, std::shared_ptr<CallState>> streams;
  bool blocked = false;
  bool dead = false;
  bool settingsSeen = false;
  std::string ioError;  // set by the send callback
  std::string proxyOut, proxyIn;
  size_t proxyOutOff = 0;

  ~Conn() {
    if (rev) event_free(rev);
    if (wev) event_free(wev);
    if (connectTimer) event_free(connectTimer);
    if (session) nghttp2_session_del(session);
    if (fd >= 0) ::close(fd);
  }
};

std::string errText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

std::string addrName(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string("ipv4:") + ip + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return std::string("ipv6:[") + ip + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// Numeric addresses first: they never wait on a resolver.
bool resolve(const std::string& host, uint16_t port, std::vector<Addr>& out, std::string& err) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  }
  if (rc != 0) {
    err = gai_strerror(rc);
    return false;
  }
  out.clear();
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Addr x;
    std::memcpy(&x.sa, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.name = addrName(a->ai_addr);
    out.push_back(std::move(x));
  }
  freeaddrinfo(res);
  if (out.empty()) {
    err = "no addresses";
    return false;
  }
  return true;
}

// The proxy the environment names for `host`, as gRPC's channels pick it.
bool proxyFor(const std::string& host, std::string& proxyHost, uint16_t& proxyPort) {
  const char* v = nullptr;
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy"}) {
    v = std::getenv(name);
    if (v && *v) break;
    v = nullptr;
  }
  if (!v) return false;
  std::string_view p = v;
  if (auto s = p.find("://"); s != std::string_view::npos) {
    if (p.substr(0, s) != "http") return false;  // only plain HTTP CONNECT proxies
    p.remove_prefix(s + 3);
  }
  if (auto slash = p.find('/'); slash != std::string_view::npos) p = p.substr(0, slash);
  if (auto at = p.rfind('@'); at != std::string_view::npos) p.remove_prefix(at + 1);
  std::string hostPart(p);
  if (!wire::SplitTarget(p, proxyHost, proxyPort)) {
    if (p.empty()) return false;
    proxyHost = hostPart;
    if (proxyHost.size() > 2 && proxyHost.front() == '[' && proxyHost.back() == ']') {
      proxyHost = proxyHost.substr(1, proxyHost.size() - 2);
    }
    proxyPort = 80;
  }
  const char* no = std::getenv("no_grpc_proxy");
  if (!no || !*no) no = std::getenv("no_proxy");
  if (no && *no) {
    std::string_view list = no;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view e = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!e.empty() && e.front() == ' ') e.remove_prefix(1);
      while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
      if (e.empty()) continue;
      if (e == "*") return false;
      if (e.front() == '.') e.remove_prefix(1);
      if (host == e) return false;
      if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
          host[host.size() - e.size() - 1] == '.') {
        return false;
      }
    }
  }
  return true;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

struct Core : std::enable_shared_from_this<Core> {
  Core(common::EventLoop& l, std::string t, std::string h, uint16_t p)
      : loop(l), target(std::move(t)), host(std::move(h)), port(p) {}
  ~Core() {
    // Normally empty here: shutdown() ran on the loop.
    conns.clear();
  }

  common::EventLoop& loop;
  const std::string target, host;
  const uint16_t port;
  bool useProxy = false;
  std::string proxyHost;
  uint16_t proxyPort = 0;

  std::atomic<ChannelState> state{ChannelState::Idle};
  // The connection that was up has ended (the peer closed it, sent GOAWAY, or it broke) and no other
  // is up since.
  std::atomic<bool> disconnected{false};
  std::mutex mu;  // guards the fields up to the next comment
  std::vector<Addr> addrs;
  Steady::time_point backoffUntil{};
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::string failText;

  // Loop thread only.
  std::vector<std::unique_ptr<Conn>> conns;
  Conn* current = nullptr;
  std::deque<std::shared_ptr<CallState>> pending;
  std::unordered_map<CallState*, std::shared_ptr<CallState>> active;
  bool shut = false;
  bool wantConnect = false;

  // ---- any thread ----

  // The failure text while a back-off runs, else empty.
  bool inBackoff(std::string* text) {
    std::lock_guard lk(mu);
    if (Steady::now() >= backoffUntil) return false;
    if (text) *text = failText;
    return true;
  }

  ChannelState currentState() {
    ChannelState s = state.load();
    if (s == ChannelState::TransientFailure && !inBackoff(nullptr)) return ChannelState::Idle;
    return s;
  }

  // Resolves in the calling thread when the next call needs a new connection.
  bool prepareAddresses(std::string& err) {
    const ChannelState s = state.load();
    {
      std::lock_guard lk(mu);
      if (!addrs.empty() && (s == ChannelState::Ready || s == ChannelState::Connecting)) return true;
    }
    std::vector<Addr> got;
    const std::string& h = useProxy ? proxyHost : host;
    const uint16_t p = useProxy ? proxyPort : port;
    if (!resolve(h, p, got, err)) {
      err = "DNS resolution failed for " + (useProxy ? h + ":" + std::to_string(p) : target) + ": " + err;
      return false;
    }
    std::lock_guard lk(mu);
    addrs = std::move(got);
    return true;
  }

  // ---- loop thread ----

  void start(const std::shared_ptr<CallState>& call) {
    if (shut) {
      complete(*call, StatusCode::UNAVAILABLE, kShutdownText);
      return;
    }
    call->core = this;
    active[call.get()] = call;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(call->deadline - Clock::now());
    // A far deadline (time_point::max) is still a timer libevent takes.
    const int64_t us = std::clamp<int64_t>(left.count(), 0, int64_t{366} * 24 * 3600 * 1000000);
    call->timer = evtimer_new(loop.Base(), &Core::onDeadline, call.get());
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    evtimer_add(call->timer, &tv);
    std::string text;
    if (inBackoff(&text)) {
      finish(*call, StatusCode::UNAVAILABLE, text, false);
      return;
    }
    pending.push_back(call);
    settle();
  }

  static void onDeadline(evutil_socket_t, short, void* arg) {
    auto* call = static_cast<CallState*>(arg);
    Core* core = call->core;
    core->finish(*call, StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", true);
    core->settle();
  }

  // Ends a call: its timer, its stream (reset when `reset`), its place in the queue.
  void finish(CallState& call, StatusCode code, std::string message, bool reset) {
    if (call.finished) return;
    call.finished = true;
    auto it = active.find(&call);
    std::shared_ptr<CallState> keep = it != active.end() ? it->second : nullptr;
    if (it != active.end()) active.erase(it);
    if (call.timer) {
      event_free(call.timer);
      call.timer = nullptr;
    }
    if (Conn* c = call.conn; c && call.stream > 0) {
      if (!c->dead && c->session) {
        nghttp2_session_set_stream_user_data(c->session, call.stream, nullptr);
        if (reset && nghttp2_session_find_stream(c->session, call.stream)) {
          nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, call.stream, NGHTTP2_CANCEL);
        }
      }
      c->streams.erase(call.stream);
    }
    call.conn = nullptr;
    if (auto p = std::find_if(pending.begin(), pending.end(), [&](const auto& x) { return x.get() == &call; });
        p != pending.end()) {
      pending.erase(p);
    }
    if (code != StatusCode::OK) call.body.clear();
    complete(call, code, std::move(message));
  }

  static void complete(CallState& call, StatusCode code, std::string message) {
    {
      std::lock_guard lk(call.mu);
      call.result = CallStatus(code, std::move(message));
      call.done = true;
    }
    call.cv.notify_one();
  }

  // After every event: dial or start what waits, send what is queued, drop dead connections.
  void settle() {
    if (!shut) pump();
    for (auto& c : conns) {
      if (!c->dead && c->session) flush(*c);
    }
    for (auto& c : conns) {
      if (c->dead || !c->session) continue;
      if ((c->phase == Phase::Draining && c->streams.empty()) ||
          (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session))) {
        kill(*c, "Socket closed");
      }
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto& c) { return c->dead; }), conns.end());
    // A connection lost while sending leaves calls that waited for a stream: they dial anew.
    if (!shut && !current && !pending.empty()) pump();
  }

  uint32_t streamLimit(Conn& c) {
    return nghttp2_session_get_remote_settings(c.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  void pump() {
    if (pending.empty() && !wantConnect) return;
    if (!current) {
      if (inBackoff(nullptr)) return;
      dial();
      if (!current) return;
    }
    wantConnect = false;
    if (current->phase != Phase::Ready || !current->settingsSeen) return;
    Conn& c = *current;
    while (!pending.empty() && c.streams.size() < streamLimit(c) && current == &c) {
      auto call = pending.front();
      pending.pop_front();
      submit(c, call);
    }
  }

  void submit(Conn& c, const std::shared_ptr<CallState>& call) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(call->deadline - Clock::now());
    const std::string timeout = wire::FormatTimeout(left);
    const nghttp2_nv nva[] = {header(":method", "POST"),
                              header(":scheme", "http"),
                              header(":path", call->path),
                              header(":authority", target),
                              header("content-type", "application/grpc"),
                              header("te", "trailers"),
                              header("grpc-timeout", timeout),
                              header("user-agent", kUserAgent)};
    call->head[0] = 0;
    const uint32_t n = static_cast<uint32_t>(call->total);
    call->head[1] = static_cast<unsigned char>(n >> 24);
    call->head[2] = static_cast<unsigned char>(n >> 16);
    call->head[3] = static_cast<unsigned char>(n >> 8);
    call->head[4] = static_cast<unsigned char>(n);
    nghttp2_data_provider dp{};
    dp.source.ptr = nullptr;
    dp.read_callback = &Core::readBody;
    const int32_t id = nghttp2_submit_request(c.session, nullptr, nva, sizeof nva / sizeof nva[0], &dp, call.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        // This connection has used up its stream ids: the call goes on a new one.
        c.phase = Phase::Draining;
        if (current == &c) current = nullptr;
        pending.push_front(call);
        return;
      }
      finish(*call, StatusCode::INTERNAL, nghttp2_strerror(id), false);
      return;
    }
    call->conn = &c;
    call->stream = id;
    c.streams[id] = call;
  }

  static ssize_t readBody(nghttp2_session* session, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void*) {
    auto* call = static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream));
    if (!call || call->finished) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t out = 0;
    while (out < length && call->sent < 5) buf[out++] = call->head[call->sent++];
    while (out < length && call->piece < call->npieces) {
      const std::string_view p = call->pieces[call->piece];
      const size_t n = std::min(length - out, p.size() - call->pieceOff);
      if (n > 0) std::memcpy(buf + out, p.data() + call->pieceOff, n);
      out += n;
      call->sent += n;
      call->pieceOff += n;
      if (call->pieceOff == p.size()) {
        ++call->piece;
        call->pieceOff = 0;
      }
    }
    if (call->sent == 5 + call->total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(out);
  }

  // ---- connections ----

  void dial() {
    auto owned = std::make_unique<Conn>();
    Conn* c = owned.get();
    c->core = this;
    {
      std::lock_guard lk(mu);
      c->addrs = addrs;
    }
    conns.push_back(std::move(owned));
    current = c;
    state = ChannelState::Connecting;
    if (c->addrs.empty()) {
      c->lastError = target + ": no addresses";
      dialFailed(*c);
      return;
    }
    c->connectTimer = evtimer_new(loop.Base(), &Core::onConnectTimeout, c);
    timeval tv{static_cast<time_t>(std::chrono::seconds(kConnectTimeout).count()), 0};
    evtimer_add(c->connectTimer, &tv);
    tryNext(*c);
  }

  void tryNext(Conn& c) {
    while (c.addrIdx < c.addrs.size()) {
      const Addr& a = c.addrs[c.addrIdx++];
      if (c.fd >= 0) {
        if (c.wev) {
          event_free(c.wev);
          c.wev = nullptr;
        }
        ::close(c.fd);
        c.fd = -1;
      }
      c.fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        c.lastError = a.name + ": " + errText(errno);
        continue;
      }
      const int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0 && errno != EINPROGRESS) {
        c.lastError = a.name + ": " + errText(errno);
        continue;
      }
      c.wev = event_new(loop.Base(), c.fd, EV_WRITE, &Core::onWritable, &c);
      event_add(c.wev, nullptr);
      return;
    }
    dialFailed(c);
  }

  static void onConnectTimeout(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Core* core = c->core;
    c->lastError = (c->addrIdx > 0 ? c->addrs[c->addrIdx - 1].name : core->target) + ": Connection timed out";
    core->dialFailed(*c);
    core->settle();
  }

  void dialFailed(Conn& c) {
    const std::string text = "failed to connect to all addresses; last error: UNAVAILABLE: " + c.lastError;
    c.dead = true;
    if (current == &c) current = nullptr;
    {
      std::lock_guard lk(mu);
      backoffUntil = Steady::now() + backoff;
      backoff = std::min(kMaxBackoff, std::chrono::milliseconds(backoff.count() * 16 / 10));
      failText = text;
    }
    if (!shut) state = ChannelState::TransientFailure;
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& call : waiting) finish(*call, StatusCode::UNAVAILABLE, text, false);
  }

  static void onWritable(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Core* core = c->core;
    if (c->phase == Phase::Dialing) {
      core->connected(*c);
    } else if (c->phase == Phase::Proxy) {
      core->proxyWrite(*c);
    } else {
      c->blocked = false;
    }
    core->settle();
  }

  static void onReadable(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Core* core = c->core;
    if (c->phase == Phase::Proxy) {
      core->proxyRead(*c);
    } else {
      core->readH2(*c);
    }
    core->settle();
  }

  void connected(Conn& c) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      c.lastError = c.addrs[c.addrIdx - 1].name + ": " + errText(err);
      tryNext(c);
      return;
    }
    event_free(c.wev);
    c.wev = nullptr;
    if (useProxy) {
      c.phase = Phase::Proxy;
      c.proxyOut = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
      c.rev = event_new(loop.Base(), c.fd, EV_READ | EV_PERSIST, &Core::onReadable, &c);
      event_add(c.rev, nullptr);
      proxyWrite(c);
      return;
    }
    startH2(c, {});
  }

  void proxyWrite(Conn& c) {
    while (c.proxyOutOff < c.proxyOut.size()) {
      const ssize_t n =
          ::send(c.fd, c.proxyOut.data() + c.proxyOutOff, c.proxyOut.size() - c.proxyOutOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!c.wev) c.wev = event_new(loop.Base(), c.fd, EV_WRITE, &Core::onWritable, &c);
          event_add(c.wev, nullptr);
          return;
        }
        c.lastError = c.addrs[c.addrIdx - 1].name + ": " + errText(errno);
        dialFailed(c);
        return;
      }
      c.proxyOutOff += static_cast<size_t>(n);
    }
  }

  void proxyRead(Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        c.lastError = c.addrs[c.addrIdx - 1].name + ": " + (n == 0 ? std::string("Socket closed") : errText(errno));
        dialFailed(c);
        return;
      }
      c.proxyIn.append(buf, static_cast<size_t>(n));
      const size_t end = c.proxyIn.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.proxyIn.size() > 16384) {
          c.lastError = c.addrs[c.addrIdx - 1].name + ": HTTP proxy answer too long";
          dialFailed(c);
        }
        continue;
      }
      // "HTTP/1.1 200 Connection established"
      int code = 0;
      if (c.proxyIn.compare(0, 5, "HTTP/") == 0) {
        const size_t sp = c.proxyIn.find(' ');
        if (sp != std::string::npos) code = std::atoi(c.proxyIn.c_str() + sp + 1);
      }
      if (code < 200 || code > 299) {
        c.lastError = c.addrs[c.addrIdx - 1].name + ": HTTP proxy returned response code " + std::to_string(code);
        dialFailed(c);
        return;
      }
      std::string rest = c.proxyIn.substr(end + 4);
      c.proxyIn.clear();
      c.proxyIn.shrink_to_fit();
      startH2(c, rest);
      return;
    }
  }

  void startH2(Conn& c, const std::string& early) {
    if (c.connectTimer) {
      event_free(c.connectTimer);
      c.connectTimer = nullptr;
    }
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &Core::onSend);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Core::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Core::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Core::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Core::onStreamClose);
    nghttp2_session_client_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    c.phase = Phase::Ready;
    if (!c.rev) {
      c.rev = event_new(loop.Base(), c.fd, EV_READ | EV_PERSIST, &Core::onReadable, &c);
      event_add(c.rev, nullptr);
    }
    if (!c.wev) c.wev = event_new(loop.Base(), c.fd, EV_WRITE, &Core::onWritable, &c);
    if (!early.empty()) feed(c, reinterpret_cast<const uint8_t*>(early.data()), early.size());
  }

  void feed(Conn& c, const uint8_t* data, size_t len) {
    const ssize_t rv = nghttp2_session_mem_recv(c.session, data, len);
    if (rv < 0) kill(c, std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv)));
  }

  void readH2(Conn& c) {
    uint8_t buf[65536];
    for (int i = 0; i < 32 && !c.dead; ++i) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        kill(c, "Socket closed");
        return;
      }
      if (n < 0) {
        kill(c, errText(errno));
        return;
      }
      feed(c, buf, static_cast<size_t>(n));
    }
  }

  void flush(Conn& c) {
    if (c.blocked) return;
    const int rv = nghttp2_session_send(c.session);
    if (rv != 0) {
      kill(c, c.ioError.empty() ? std::string("HTTP/2 error: ") + nghttp2_strerror(rv) : c.ioError);
      return;
    }
    if (c.blocked) event_add(c.wev, nullptr);
  }

  // The connection is gone: what is in flight on it ends UNAVAILABLE.
  void kill(Conn& c, const std::string& text) {
    if (c.dead) return;
    c.dead = true;
    if (c.rev) event_del(c.rev);
    if (c.wev) event_del(c.wev);
    if (current == &c) {
      current = nullptr;
      if (!shut) state = ChannelState::Idle;
      if (c.settingsSeen) disconnected = true;
    }
    auto streams = std::move(c.streams);
    c.streams.clear();
    for (auto& [id, call] : streams) finish(*call, StatusCode::UNAVAILABLE, text, false);
  }

  // ---- nghttp2 callbacks (on the loop, inside nghttp2_session_send / mem_recv) ----

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* c = static_cast<Conn*>(user);
    for (;;) {
      const ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->blocked = true;
        return NGHTTP2_ERR_WOULDBLOCK;
      }
      c->ioError = errText(errno);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static CallState* callOf(nghttp2_session* s, int32_t stream) {
    auto* call = static_cast<CallState*>(nghttp2_session_get_stream_user_data(s, stream));
    return call && !call->finished ? call : nullptr;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    CallState* call = callOf(s, frame->hd.stream_id);
    if (!call) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      call->httpStatus = std::atoi(std::string(v).c_str());
    } else if (n == "grpc-status") {
      call->haveGrpcStatus = true;
      int code = 0;
      bool digits = !v.empty();
      for (char ch : v) {
        if (ch < '0' || ch > '9')
          digits = false;
        else
          code = code * 10 + (ch - '0');
        if (code > 100) digits = false;
      }
      call->grpcStatus = digits && code <= 16 ? code : static_cast<int>(StatusCode::UNKNOWN);
    } else if (n == "grpc-message") {
      call->grpcMessage = wire::PercentDecode(v);
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    CallState* call = callOf(s, stream);
    if (!call) return 0;
    Core* core = static_cast<Conn*>(user)->core;
    while (len > 0) {
      if (call->msgLeft == 0 && call->prefixGot < 5) {
        const size_t n = std::min(len, 5 - call->prefixGot);
        std::memcpy(call->prefix + call->prefixGot, data, n);
        call->prefixGot += n;
        data += n;
        len -= n;
        if (call->prefixGot < 5) return 0;
        const uint32_t size = (uint32_t{call->prefix[1]} << 24) | (uint32_t{call->prefix[2]} << 16) |
                              (uint32_t{call->prefix[3]} << 8) | uint32_t{call->prefix[4]};
        if (call->prefix[0] & 1) {
          core->finish(*call, StatusCode::INTERNAL, "Unexpected compressed message", true);
          return 0;
        }
        if (size > kMaxReceive) {
          core->finish(
              *call, StatusCode::RESOURCE_EXHAUSTED,
              "Received message larger than max (" + std::to_string(size) + " vs. " + std::to_string(kMaxReceive) + ")",
              true);
          return 0;
        }
        if (++call->messages > 1) {
          core->finish(*call, StatusCode::INTERNAL, "More than one message in a unary answer", true);
          return 0;
        }
        call->body.reserve(size);
        call->msgLeft = size;
        if (size == 0) call->prefixGot = 0;
        continue;
      }
      const size_t n = std::min(len, call->msgLeft);
      call->body.append(reinterpret_cast<const char*>(data), n);
      call->msgLeft -= n;
      data += n;
      len -= n;
      if (call->msgLeft == 0) call->prefixGot = 0;
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Conn*>(user);
    Core* core = c->core;
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      // Streams open once the server's limits are known; the connection counts as up from here.
      if (!c->settingsSeen && core->current == c && !core->shut) {
        core->state = ChannelState::Ready;
        core->disconnected = false;
        std::lock_guard lk(core->mu);
        core->backoff = kFirstBackoff;
        core->backoffUntil = {};
      }
      c->settingsSeen = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      // No new streams here; what the peer did not take is refused and goes on a new connection.
      c->phase = Phase::Draining;
      if (core->current == c) {
        core->current = nullptr;
        if (!core->shut) core->state = ChannelState::Idle;
        core->disconnected = true;
      }
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t stream, uint32_t error, void* user) {
    auto* c = static_cast<Conn*>(user);
    Core* core = c->core;
    CallState* call = callOf(s, stream);
    if (!call) return 0;
    auto it = c->streams.find(stream);
    if (it == c->streams.end()) return 0;
    std::shared_ptr<CallState> keep = it->second;
    if (!call->haveGrpcStatus && error == NGHTTP2_REFUSED_STREAM && !call->retried && !core->shut) {
      // Never processed by the server: once more, on this or a new connection.
      nghttp2_session_set_stream_user_data(s, stream, nullptr);
      c->streams.erase(it);
      call->retried = true;
      call->resetForRetry();
      core->pending.push_front(keep);
      return 0;
    }
    StatusCode code;
    std::string msg;
    if (call->httpStatus != 0 && call->httpStatus != 200) {
      code = static_cast<StatusCode>(wire::FromHttpStatus(call->httpStatus));
      msg = "Received http2 header with status: " + std::to_string(call->httpStatus);
    } else if (call->haveGrpcStatus) {
      code = static_cast<StatusCode>(call->grpcStatus);
      msg = call->grpcMessage;
      if (code == StatusCode::OK && (call->messages == 0 || call->msgLeft > 0 || call->prefixGot > 0)) {
        code = StatusCode::INTERNAL;
        msg = call->messages == 0 ? "No message returned for unary request" : "Incomplete message";
      }
    } else if (error == NGHTTP2_REFUSED_STREAM) {
      code = StatusCode::UNAVAILABLE;
      msg = "Stream refused by server";
    } else if (error == NGHTTP2_CANCEL) {
      code = StatusCode::CANCELLED;
      msg = "Stream cancelled by server";
    } else if (error != NGHTTP2_NO_ERROR) {
      code = StatusCode::INTERNAL;
      msg = "Received RST_STREAM with error code " + std::to_string(error);
    } else {
      code = StatusCode::INTERNAL;
      msg = "Stream ended without grpc-status";
    }
    core->finish(*call, code, std::move(msg), false);
    return 0;
  }

  // ---- the end ----

  void shutdown() {
    shut = true;
    state = ChannelState::Shutdown;
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& call : waiting) finish(*call, StatusCode::UNAVAILABLE, kShutdownText, false);
    for (auto& c : conns) {
      if (c->dead) continue;
      if (c->session) {
        nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
        if (!c->blocked) nghttp2_session_send(c->session);
      }
      kill(*c, kShutdownText);
    }
    // Calls still waiting for their deadline on no connection (none should remain).
    auto rest = active;
    for (auto& [p, call] : rest) finish(*call, StatusCode::UNAVAILABLE, kShutdownText, false);
    conns.clear();
    current = nullptr;
  }
};

class H2Channel final : public Channel {
 public:
  explicit H2Channel(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~H2Channel() override {
    core_->state = ChannelState::Shutdown;
    auto core = core_;
    core_->loop.RunAndWait([core] { core->shutdown(); });
  }

  bool Disconnected() const override { return core_->disconnected.load(); }

  ChannelState State(bool tryToConnect) override {
    const ChannelState s = core_->currentState();
    if (tryToConnect && s == ChannelState::Idle) {
      std::string err;
      if (!core_->prepareAddresses(err)) return s;
      auto core = core_;
      core_->loop.Post([core] {
        if (core->shut) return;
        core->wantConnect = true;
        core->settle();
      });
    }
    return s;
  }

  CallStatus Call(std::string_view path, std::initializer_list<std::string_view> pieces,
                  std::chrono::system_clock::time_point deadline, std::string& response) override {
    std::shared_ptr<Core> core = core_;
    response.clear();
    if (deadline <= Clock::now()) return CallStatus(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    // The loop would wait on itself.
    if (core->loop.InLoopThread()) return CallStatus(StatusCode::INTERNAL, "Call on the network loop thread");
    if (core->state.load() == ChannelState::Shutdown) return CallStatus(StatusCode::UNAVAILABLE, kShutdownText);
    std::string text;
    if (core->inBackoff(&text)) return CallStatus(StatusCode::UNAVAILABLE, text);
    if (!core->prepareAddresses(text)) return CallStatus(StatusCode::UNAVAILABLE, text);
    auto call = std::make_shared<CallState>();
    call->path = path;
    call->pieces = pieces.begin();
    call->npieces = pieces.size();
    for (const auto& p : pieces) call->total += p.size();
    call->deadline = deadline;
    if (call->total > 0xffffffffu) return CallStatus(StatusCode::RESOURCE_EXHAUSTED, "Request too large");
    core->loop.Post([core, call] { core->start(call); });
    std::unique_lock lk(call->mu);
    call->cv.wait(lk, [&] { return call->done; });
    if (call->result.ok()) response.swap(call->body);
    return call->result;
  }

  const std::string& Target() const override { return core_->target; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Channel> Channel::Create(const std::string& target, bool viaProxy) {
  return Create(target, viaProxy, common::NetLoop());
}

std::shared_ptr<Channel> Channel::Create(const std::string& target, bool viaProxy, common::EventLoop& loop) {
  std::string host;
  uint16_t port = 0;
  if (!wire::SplitTarget(target, host, port)) return nullptr;
  auto core = std::make_shared<Core>(loop, target, host, port);
  if (viaProxy) core->useProxy = proxyFor(host, core->proxyHost, core->proxyPort);
  return std::make_shared<H2Channel>(std::move(core));
}

CallStatus UnaryCall(Channel& ch, std::string_view path, const google::protobuf::MessageLite& req,
                     std::chrono::system_clock::time_point deadline, google::protobuf::MessageLite& resp) {
  std::string body;
  if (!req.SerializeToString(&body)) return CallStatus(StatusCode::INTERNAL, "Failed to serialize request");
  std::string answer;
  CallStatus st = ch.Call(path, {body}, deadline, answer);
  if (!st.ok()) return st;
  if (!resp.ParseFromString(answer)) return CallStatus(StatusCode::INTERNAL, "Failed to parse server response");
  return st;
}

}  // namespace agent::rpc
