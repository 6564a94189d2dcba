// The servers of the HTTP API with their request limits. The network loop (listeners.cpp) waits for
// a request's headers; the library then reads the request on a worker through a stream of ours, which
// starts with the bytes the loop read: that is where the whole request gets its deadline and the
// body its size limit, and a connection refused or cut short is closed without reading on. Before a
// route runs, a request with ambiguous framing is refused, and a control route is served only to
// root or the agent's own user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "agent/config/config.h"
#include "agent/host/tcp_owner.h"
#include "agent/http/answer.h"
#include "agent/http/budget.h"
#include "agent/http/connection.h"
#include "agent/http/server.h"
#include "log/logger.h"
#include "log/text.h"

namespace agent::http {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> gRequestDeadlineMs{std::chrono::milliseconds(kRequestDeadline).count()};
std::atomic<uint64_t> gRequests{0};

// How long a wait for the socket lasts at most before the server's stop is looked at again.
constexpr int kStopCheckMs = 100;

// The longest request or header line the library reads, its line end included (its own limit). It
// answers a longer one 400 (414 for the request line) and would read on after it: the connection
// must end there instead.
constexpr uint64_t kMaxLineBytes = 8192;

// How long, and how much, of a body left unread is still taken in and dropped after the answer.
constexpr auto kDropUnreadFor = std::chrono::seconds(2);
constexpr uint64_t kDropUnreadBytes = 64ull << 20;

// A chunked body as it is read: its payload counts against the body limit, its framing (size lines,
// extensions, line ends, trailers) against a limit of the same size, so that neither grows unbounded.
class ChunkedBody {
 public:
  // Takes the next `n` bytes read; false when the payload or the framing goes over `limit`.
  bool Take(const char* p, size_t n, uint64_t limit) {
    for (size_t i = 0; i < n;) {
      if (at_ == At::Data) {
        const uint64_t k = std::min<uint64_t>(left_, n - i);
        payload_ += k;
        left_ -= k;
        i += k;
        if (left_ == 0) at_ = At::DataEnd;
        continue;
      }
      const char ch = p[i++];
      ++framing_;
      switch (at_) {
        case At::Size:
          if (ch == '\n') {
            left_ = size_;
            at_ = size_ == 0 ? At::Trailer : At::Data;
            size_ = 0;
            inExtension_ = false;
          } else if (!inExtension_ && std::isxdigit(static_cast<unsigned char>(ch))) {
            const int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
            // A size past the limit needs no more digits: its data goes over anyway.
            const uint64_t over = limit == UINT64_MAX ? limit : limit + 1;
            size_ = size_ > limit / 16 ? over : std::min<uint64_t>(size_ * 16 + static_cast<uint64_t>(digit), over);
          } else {
            inExtension_ = true;
          }
          break;
        case At::DataEnd:
          if (ch == '\n') at_ = At::Size;
          break;
        case At::Trailer:
          if (ch == '\n') {
            if (emptyLine_) at_ = At::Done;
            emptyLine_ = true;
          } else if (ch != '\r') {
            emptyLine_ = false;
          }
          break;
        default:
          break;
      }
    }
    return payload_ <= limit && framing_ <= limit;
  }

 private:
  enum class At { Size, Data, DataEnd, Trailer, Done };
  At at_ = At::Size;
  uint64_t size_ = 0;     // of the chunk whose size line is being read
  bool inExtension_ = false;
  uint64_t left_ = 0;     // of the current chunk's data
  bool emptyLine_ = true;  // of the trailer line being read
  uint64_t payload_ = 0;
  uint64_t framing_ = 0;
};

}  // namespace

// A connection's request being read and served: kept by the network loop between requests, used
// by the worker that serves each of them.
struct Connection {
  Clock::time_point deadline;        // the request being read must have arrived by then
  Clock::time_point headerDeadline;  // and its headers by then
  bool inBody = false;               // the headers are read: what is read now is the body
  uint64_t headerBytes = 0;
  uint64_t lineBytes = 0;      // of the header line being read, before its "\n"
  uint64_t bodyBytes = 0;
  uint64_t maxBody = 0;
  std::optional<ChunkedBody> chunked;  // the body is chunked: counted by what its bytes are
  Clock::time_point windowStart;  // of the body's rate window
  uint64_t windowBytes = 0;       // body bytes read in it
  bool remote = false;     // a client off loopback: it takes no part of the loopback share
  bool tooLarge = false;   // the body went over the limit
  bool busy = false;       // the budget had no room for the body's bytes
  bool timedOut = false;   // the request missed its deadline, or its body came too slowly
  bool closeAfter = false; // end the connection after this answer (which then says so)
  uint64_t held = 0;       // of the memory budget, for the request being served
  uint64_t request = 0;    // the request's place in the order of requests (see MemoryBudget)

  void startRequest() {
    const auto now = Clock::now();
    request = gRequests.fetch_add(1) + 1;
    deadline = now + std::chrono::milliseconds(gRequestDeadlineMs.load());
    headerDeadline = std::min(deadline, now + kHeaderDeadline);
    inBody = false;
    headerBytes = 0;
    lineBytes = 0;
    bodyBytes = 0;
    maxBody = 0;
    chunked.reset();
  }

  void startBody(uint64_t limit) {
    inBody = true;
    maxBody = limit;
    windowStart = Clock::now();
    windowBytes = 0;
  }

  // The time the next byte must come by: the request's deadline, and before it the headers' or,
  // in the body, the end of the rate window.
  Clock::time_point due() const {
    return std::min(deadline, inBody ? windowStart + kBodyRateWindow : headerDeadline);
  }

  // At the due time: a body that came fast enough in its window gets the next one.
  bool renewWindow() {
    const auto now = Clock::now();
    if (!inBody || now >= deadline || now < windowStart + kBodyRateWindow) return false;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(kBodyRateWindow).count();
    if (windowBytes < kMinBodyBytesPerSecond * static_cast<uint64_t>(secs)) return false;
    windowStart = now;
    windowBytes = 0;
    return true;
  }

  // Counts header bytes as they are read: a line over the library's limit ends the connection.
  void countHeaderLines(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') {
        lineBytes = 0;
      } else if (++lineBytes >= kMaxLineBytes) {
        closeAfter = true;
      }
    }
  }
};

namespace {

thread_local Connection* tlConnection = nullptr;

bool expectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Reads with the request's deadline and the body limit; writes with the server's write time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  // `in` holds what was read of the connection already; at the end it keeps what is still unread
  // (a next request sent ahead).
  // What is written goes to `out`, which the network loop sends once the answer is made; only what
  // must reach the client before the body is read (an interim "100 Continue") is sent at once.
  ConnectionStream(int sock, Connection& conn, const std::atomic<socket_t>& listener, time_t writeSec,
                   time_t writeUsec, std::string& in, std::string& out)
      : sock_(sock), conn_(conn), listener_(listener),
        writeTimeoutMs_(static_cast<int>(writeSec * 1000 + writeUsec / 1000)), in_(in), out_(out) {}
  ~ConnectionStream() { in_.erase(0, pos_); }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool buffered() const { return pos_ < in_.size(); }

  bool is_readable() const override { return buffered() || waitFor(POLLIN, remainingMs()) > 0; }
  bool is_writable() const override { return !conn_.timedOut; }

  ssize_t read(char* ptr, size_t size) override {
    if (conn_.timedOut) return -1;
    if (!buffered() && !fill()) return -1;
    size_t n = std::min(size, in_.size() - pos_);
    const char* at = in_.data() + pos_;
    if (conn_.inBody) {
      if (conn_.chunked ? !conn_.chunked->Take(at, n, conn_.maxBody) : conn_.bodyBytes + n > conn_.maxBody) {
        conn_.tooLarge = true;
        conn_.closeAfter = true;
        return -1;
      }
      // The budget holds the bytes that came, not the length announced: a body trickled in
      // holds no more than it sent.
      if (!TakeRequestMemory(n)) {
        conn_.busy = true;
        conn_.closeAfter = true;
        return -1;
      }
      conn_.bodyBytes += n;
      conn_.windowBytes += n;
    } else if ((conn_.headerBytes += n) > kMaxHeaderBytes) {
      conn_.closeAfter = true;
      return -1;
    } else {
      conn_.countHeaderLines(at, n);
    }
    std::memcpy(ptr, at, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (conn_.timedOut) return -1;  // a client cut off gets nothing more
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what was written so far, waiting for the socket (with the write time-out).
  bool flush() {
    size_t off = 0;
    while (off < out_.size()) {
      const ssize_t n = sendSome(out_.data() + off, out_.size() - off);
      if (n < 0) return false;
      off += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }

  ssize_t sendSome(const char* ptr, size_t size) {
    for (;;) {
      if (waitFor(POLLOUT, writeTimeoutMs_) <= 0) return -1;
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ip = addressText(ss);
      port = portOf(ss);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ip = addressText(ss);
      port = portOf(ss);
    }
  }

  socket_t socket() const override { return sock_; }

 private:
  int remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(conn_.due() - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
  }

  // Waits up to `ms` for the socket. >0 ready, 0 time over, <0 error, or the server's stop while
  // waiting to read (looked at every kStopCheckMs); an answer being written still goes out.
  int waitFor(short events, int ms) const {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (events == POLLIN && listener_ == INVALID_SOCKET) return -1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
      if (r > 0) return r;
      if (r < 0 && errno != EINTR) return -1;
    }
  }

  bool fill() {
    // The client may wait for what was written (an interim answer) before it sends on.
    if (!out_.empty() && !flush()) return false;
    for (;;) {
      int left = remainingMs();
      if (left <= 0 && conn_.renewWindow()) continue;
      if (left <= 0) {
        conn_.timedOut = true;
        conn_.closeAfter = true;
        return false;
      }
      int r = waitFor(POLLIN, left);
      if (r < 0) return false;
      if (r == 0) continue;  // the deadline is looked at above
      char buf[4096];
      ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.assign(buf, static_cast<size_t>(n));
        pos_ = 0;
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
  }

  const int sock_;
  Connection& conn_;
  const std::atomic<socket_t>& listener_;
  const int writeTimeoutMs_;
  std::string& in_;
  std::string& out_;
  size_t pos_ = 0;
};

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(Listener which) : which_(which) {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return before(req, res); });
    set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) { after(req, res); });
  }

  int Listening() const { return svr_sock_; }

  // On the accepting thread: whether the connection may be served, and from which share. On
  // loopback the owner of the client's socket is asked: root and the agent's own user have
  // connections kept for them; every other user may hold kMaxConnectionsPerUser at once. Off
  // loopback one remote address may hold kMaxConnectionsPerAddress.
  Admission Admit(socket_t sock) {
    Admission a;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      return a;
    int cap = kMaxConnectionsPerAddress;
    if (which_ == Listener::Loopback) {
      const auto owner =
          agent::host::TcpSocketOwner(addressText(peer), portOf(peer), addressText(local), portOf(local));
      a.privileged = owner && (*owner == 0 || *owner == ::geteuid());
      a.key = owner ? "uid " + std::to_string(*owner) : "uid ?";
      cap = kMaxConnectionsPerUser;
    } else {
      a.key = addressText(peer);
    }
    std::lock_guard lk(mu_);
    int& n = holders_[a.key];
    if (!a.privileged && n >= cap) {
      if (n == 0) holders_.erase(a.key);
      return a;
    }
    ++n;
    a.admitted = true;
    return a;
  }

  // Gives back what Admit took.
  void Release(const Admission& a) {
    if (!a.admitted) return;
    std::lock_guard lk(mu_);
    auto it = holders_.find(a.key);
    if (it != holders_.end() && --it->second <= 0) holders_.erase(it);
  }

  // Serves one request of the connection on the calling worker: the library reads it (from `in`,
  // then the socket) and writes the answer. `last` closes the connection after it.
  Served ServeRequest(socket_t sock, Connection& conn, std::string& in, std::string& out, bool last) {
    conn.remote = which_ != Listener::Loopback;
    tlConnection = &conn;
    bool ret = false, connectionClosed = false;
    {
      ConnectionStream strm(sock, conn, svr_sock_, write_timeout_sec_, write_timeout_usec_, in, out);
      ret = process_request(strm, last, connectionClosed, nullptr);
    }
    RequestMemory().Give(conn.held, conn.remote, conn.request);
    conn.held = 0;
    tlConnection = nullptr;
    if (ret && !connectionClosed && !conn.closeAfter && !last) return Served::KeepOpen;
    return conn.closeAfter && !conn.timedOut ? Served::CloseAfterDrain : Served::Close;
  }

  int KeepAliveSeconds() const { return static_cast<int>(keep_alive_timeout_sec_); }
  int64_t WriteTimeoutMs() const { return static_cast<int64_t>(write_timeout_sec_) * 1000 + write_timeout_usec_ / 1000; }
  size_t KeepAliveMax() const { return keep_alive_max_count_; }

  // Closes the listening socket; reads of requests being served end (see ConnectionStream).
  void CloseListener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

  // Listening again on a listening socket only sets its backlog.
  void RaiseBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, kListenBacklog);
  }

 private:
  // Runs once the headers are read, before the body.
  HandlerResponse before(const httplib::Request& req, httplib::Response& res) {
    Connection* c = tlConnection;
    const size_t lengths = req.headers.count("Content-Length");
    const bool chunked = req.has_header("Transfer-Encoding");
    unsigned long long len = 0;
    bool numeric = true;
    if (lengths == 1) {
      const std::string v = req.get_header_value("Content-Length");
      char* end = nullptr;
      errno = 0;
      len = std::strtoull(v.c_str(), &end, 10);
      numeric = !v.empty() && v[0] >= '0' && v[0] <= '9' && end && *end == '\0';
      if (numeric && errno == ERANGE) len = ULLONG_MAX;
    }
    const char* framing = lengths > 1                                     ? "repeated Content-Length"
                          : !numeric                                      ? "Content-Length is not a number"
                          : lengths == 1 && chunked                       ? "Content-Length beside Transfer-Encoding"
                          : !expectsBody(req.method) && (chunked || len > 0) ? "a body on a request that takes none"
                                                                          : nullptr;
    // An answer given here leaves a body unread: the connection ends so that it is not taken for
    // the next request.
    auto answered = [&](bool close) {
      if (c && (close || chunked || len > 0)) c->closeAfter = true;
      return HandlerResponse::Handled;
    };
    if (framing) {
      WriteText(res, 400, std::string("bad request: ") + framing + "\n");
      return answered(true);
    }
    // A request telling neither length nor chunks has an empty body: the library would read one
    // until the client closes.
    if (lengths == 0 && !chunked && expectsBody(req.method)) {
      const_cast<httplib::Headers&>(req.headers).emplace("Content-Length", "0");
    }
    if (which_ != Listener::Loopback && LoopbackOnly(req.path)) {
      res.status = 404;  // the answer of an unknown route
      return answered(false);
    }
    if (which_ == Listener::Loopback && ControlRoute(req.path) && !trustedLocalUser(req)) {
      logging::WARN("[http][guard] refused", req.path, "to", req.remote_addr + ":" + std::to_string(req.remote_port),
                    ": not root or the agent's user");
      WriteText(res, 403, "forbidden: " + req.path + " is for root and the agent's user only\n");
      return answered(false);
    }
    const uint64_t maxBody = agent::config::MaxBodyBytes(*agent::config::Config());
    if (c) {
      c->startBody(maxBody);
      // The library reads a body as chunked only for this value; any other is read as it comes.
      if (strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0) c->chunked.emplace();
    }
    // The library refuses a form-encoded body over 8 KiB whatever the limit above, and would parse
    // it into parameters. No route takes form fields (what `curl -d` sends is a push like any
    // other), so the body is read as it came, within the limit above.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      auto& headers = const_cast<httplib::Headers&>(req.headers);  // the library's own request, not const
      headers.erase("Content-Type");
    }
    if (len > maxBody) {
      WriteText(res, 413, "request body too large\n");
      return answered(true);
    }
    return HandlerResponse::Unhandled;
  }

  // Whether the connecting socket belongs to root or to the user the agent runs as; a socket that
  // cannot be found (closed meanwhile) is nobody's.
  static bool trustedLocalUser(const httplib::Request& req) {
    const auto owner = agent::host::TcpSocketOwner(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
    return owner && (*owner == 0 || *owner == ::geteuid());
  }

  // Runs just before the answer is written.
  static void after(const httplib::Request& req, httplib::Response& res) {
    Connection* c = tlConnection;
    if (!c) return;
    if (c->tooLarge) res.status = 413;
    if (c->busy && !c->tooLarge) {
      logging::WARN("[http][guard] busy: no room in the request memory budget for", req.method,
                    logging::LogText(req.path), "from", req.remote_addr);
      AnswerBusy(res);
      res.headers.erase("Content-Length");
      res.set_header("Content-Length", std::to_string(res.body.size()));
    }
    if (c->closeAfter) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  }

  // The library's own accept loop is not used (the network loop accepts).
  bool process_and_close_socket(socket_t sock) override {
    ::close(sock);
    return false;
  }

  const Listener which_;
  std::mutex mu_;

  std::map<std::string, int> holders_;  // connections held, by remote address or local user
};

}  // namespace

void SetRequestDeadline(std::chrono::milliseconds d) { gRequestDeadlineMs.store(d.count()); }

bool TakeRequestMemory(uint64_t bytes) {
  Connection* c = tlConnection;
  if (!c || bytes == 0) return true;
  uint64_t taken = 0;
  const uint64_t capacity = agent::config::BodyBudgetBytes(*agent::config::Config());
  // A request holds at most the whole budget: one that holds it already runs alone.
  const uint64_t most = c->remote ? capacity - LoopbackShare(capacity) : capacity;
  if (c->held >= most) return true;
  if (!RequestMemory().Take(std::min(bytes, most - c->held), capacity, kBudgetWait, taken, c->remote, c->request))
    return false;
  c->held += taken;
  return true;
}

std::shared_ptr<httplib::Server> NewServer(Listener which) { return std::make_shared<GuardedServer>(which); }

namespace {

GuardedServer* guarded(httplib::Server& srv) { return dynamic_cast<GuardedServer*>(&srv); }

}  // namespace

bool Bind(httplib::Server& srv, const std::string& host, int port) {
  if (!srv.bind_to_port(host, port)) return false;
  if (auto* g = guarded(srv)) g->RaiseBacklog();
  return true;
}

int ListeningSocket(httplib::Server& srv) {
  auto* g = guarded(srv);
  return g != nullptr ? g->Listening() : -1;
}

void CloseListener(httplib::Server& srv) {
  if (auto* g = guarded(srv)) g->CloseListener();
}

Admission Admit(httplib::Server& srv, int sock) {
  auto* g = guarded(srv);
  return g != nullptr ? g->Admit(sock) : Admission{};
}

void Release(httplib::Server& srv, const Admission& a) {
  if (auto* g = guarded(srv)) g->Release(a);
}

std::unique_ptr<Connection, void (*)(Connection*)> NewConnection() {
  return {new Connection, [](Connection* c) { delete c; }};
}

void RequestBegun(Connection& c) { c.startRequest(); }

std::chrono::steady_clock::time_point HeadersDue(const Connection& c) { return c.due(); }

bool HeadersRead(const std::string& in) {
  if (in.size() > kMaxHeaderBytes || in.find("\r\n\r\n") != std::string::npos) return true;
  // A line over the library's limit: the library answers it, or the stream cuts the connection.
  const size_t lineStart = in.rfind('\n');
  if (in.size() - (lineStart == std::string::npos ? 0 : lineStart + 1) >= kMaxLineBytes) return true;
  // A request line the library refuses is answered at once, before any header.
  const size_t eol = in.find('\n');
  if (eol == std::string::npos) return false;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  const std::string line = in.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return true;
  const std::string method = line.substr(0, sp1);
  const std::string version = line.substr(sp2 + 1);
  const bool known = std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; });
  return !known || (version != "HTTP/1.1\r" && version != "HTTP/1.0\r");
}

Served ServeRequest(httplib::Server& srv, int sock, Connection& c, std::string& in, std::string& out, bool last) {
  auto* g = guarded(srv);
  return g != nullptr ? g->ServeRequest(sock, c, in, out, last) : Served::Close;
}

std::chrono::milliseconds WriteTimeout(httplib::Server& srv) {
  auto* g = guarded(srv);
  return std::chrono::milliseconds(g != nullptr ? g->WriteTimeoutMs() : 60000);
}

int KeepAliveSeconds(httplib::Server& srv) {
  auto* g = guarded(srv);
  return g != nullptr ? g->KeepAliveSeconds() : kIdleConnectionSeconds;
}

size_t KeepAliveMax(httplib::Server& srv) {
  auto* g = guarded(srv);
  return g != nullptr ? g->KeepAliveMax() : 1;
}

}  // namespace agent::http
