// The client against an HTTP/2 server (nghttp2's server side) that answers the way no gRPC server
// does on purpose: HTTP errors, resets, compressed messages, GOAWAY before a stream, cut connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/rpc/channel.h"
#include "support/listener.h"

namespace {

using agent::rpc::CallStatus;
using agent::rpc::Channel;
using agent::rpc::ChannelState;
using agent::rpc::StatusCode;
using namespace std::chrono_literals;

std::string Show(const CallStatus& st) {
  return "code " + std::to_string(static_cast<int>(st.error_code())) + " desc " + st.error_message();
}

// One connection at a time; what it does to a request is chosen by the request's path.
class ScriptedServer {
 public:
  ScriptedServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testsupport::BindLoopbackAnyPort(fd_);
    listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Seen(const std::string& path) {
    std::lock_guard lk(mu_);
    return seen_[path];
  }
  int Connections() const { return connections_; }

 private:
  struct Stream {
    std::string path;
    std::string body;
    size_t off = 0;
    std::string status, message;  // the trailers
  };
  struct Conn {
    ScriptedServer* server = nullptr;
    int fd = -1;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Stream> streams;
    enum { Open, Reset, Eof } end = Open;
  };

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
    }
  }

  void serve(int fd) {
    Conn conn;
    conn.server = this;
    conn.fd = fd;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
          ssize_t w = send(static_cast<Conn*>(u)->fd, d, n, MSG_NOSIGNAL);
          return w < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : w;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                size_t vl, uint8_t, void* u) {
          if (std::string(reinterpret_cast<const char*>(name), nl) == ":path") {
            static_cast<Conn*>(u)->streams[f->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), vl);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* c = static_cast<Conn*>(u);
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        c->server->act(*c, f->hd.stream_id);
      }
      return 0;
    });
    nghttp2_session_server_new(&conn.session, cbs, &conn);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(conn.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_session_send(conn.session);
    uint8_t buf[65536];
    while (!stop_ && conn.end == Conn::Open) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || nghttp2_session_mem_recv(conn.session, buf, n) < 0) break;
      if (nghttp2_session_send(conn.session) != 0) break;
    }
    if (conn.end == Conn::Reset) {
      linger l{1, 0};  // the close sends RST
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    nghttp2_session_del(conn.session);
    close(fd);
  }

  static nghttp2_nv nv(const char* n, const std::string& v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n)), reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
            strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
  }

  // gRPC's answer: headers, the message (with its 5-byte prefix as given), trailers.
  static void answer(Conn& c, int32_t id, const std::string& framed, const std::string& status,
                     const std::string& message = "") {
    const std::string ok = "200", ct = "application/grpc";
    const nghttp2_nv head[] = {nv(":status", ok), nv("content-type", ct)};
    Stream& s = c.streams[id];
    s.body = framed;
    s.status = status;
    s.message = message;
    nghttp2_data_provider dp{};
    dp.read_callback = [](nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* u) -> ssize_t {
      Stream& s = static_cast<Conn*>(u)->streams[id];
      const size_t n = std::min(len, s.body.size() - s.off);
      if (n > 0) memcpy(buf, s.body.data() + s.off, n);
      s.off += n;
      if (s.off == s.body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const nghttp2_nv trailer[] = {nv("grpc-status", s.status), nv("grpc-message", s.message)};
        nghttp2_submit_trailer(session, id, trailer, s.message.empty() ? 1 : 2);
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(c.session, id, head, 2, &dp);
  }

  static std::string frame(char flag, const std::string& m) {
    const uint32_t n = static_cast<uint32_t>(m.size());
    return std::string{flag, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           m;
  }

  void act(Conn& c, int32_t id) {
    const std::string path = c.streams[id].path;
    int seen;
    {
      std::lock_guard lk(mu_);
      seen = ++seen_[path];
    }
    if (path == "/s/ok") {
      answer(c, id, frame(0, "hi"), "0");
    } else if (path == "/s/http503" || path == "/s/http404") {
      const std::string code = path.substr(7), ct = "text/plain";
      const nghttp2_nv head[] = {nv(":status", code), nv("content-type", ct)};
      nghttp2_submit_response(c.session, id, head, 2, nullptr);
    } else if (path == "/s/trailers-only") {
      const std::string ok = "200", ct = "application/grpc", st = "5", msg = "not%20here%3A %E2%9C%93";
      const nghttp2_nv head[] = {nv(":status", ok), nv("content-type", ct), nv("grpc-status", st),
                                 nv("grpc-message", msg)};
      nghttp2_submit_response(c.session, id, head, 4, nullptr);
    } else if (path == "/s/compressed") {
      answer(c, id, frame(1, "abc"), "0");
    } else if (path == "/s/no-message") {
      answer(c, id, "", "0");
    } else if (path == "/s/cut-message") {
      answer(c, id, frame(0, "hello").substr(0, 7), "0");
    } else if (path == "/s/rst-refused") {
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    } else if (path == "/s/rst-cancel") {
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    } else if (path == "/s/rst-internal") {
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else if (path == "/s/goaway-first") {
      // The first time: not taken (GOAWAY below this stream); then answered on the next connection.
      if (seen == 1) {
        nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, id - 2 > 0 ? id - 2 : 0, NGHTTP2_NO_ERROR, nullptr, 0);
      } else {
        answer(c, id, frame(0, "again"), "0");
      }
    } else if (path == "/s/reset") {
      c.end = Conn::Reset;
    } else if (path == "/s/eof") {
      c.end = Conn::Eof;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> seen_;
};

TEST(ScriptedPeer, AnswersNoGrpcServerGives) {
  ScriptedServer server;
  auto ch = Channel::Create(server.addr());
  const struct {
    const char* path;
    StatusCode code;
    const char* message;
    const char* answer;
    int requests;  // how often the server saw it (a refused stream is tried once more)
  } cases[] = {
      {"/s/ok", StatusCode::OK, "", "hi", 1},
      {"/s/http503", StatusCode::UNAVAILABLE, "Received http2 header with status: 503", "", 1},
      {"/s/http404", StatusCode::UNIMPLEMENTED, "Received http2 header with status: 404", "", 1},
      {"/s/trailers-only", StatusCode::NOT_FOUND, "not here: \xE2\x9C\x93", "", 1},
      {"/s/compressed", StatusCode::INTERNAL, "Unexpected compressed message", "", 1},
      {"/s/no-message", StatusCode::INTERNAL, "No message returned for unary request", "", 1},
      {"/s/cut-message", StatusCode::INTERNAL, "Incomplete message", "", 1},
      {"/s/rst-refused", StatusCode::UNAVAILABLE, "Stream refused by server", "", 2},
      {"/s/rst-cancel", StatusCode::CANCELLED, "Stream cancelled by server", "", 1},
      {"/s/rst-internal", StatusCode::INTERNAL, "Received RST_STREAM with error code 2", "", 1},
      {"/s/goaway-first", StatusCode::OK, "", "again", 2},
      {"/s/reset", StatusCode::UNAVAILABLE, "Connection reset by peer", "", 1},
      {"/s/eof", StatusCode::UNAVAILABLE, "Socket closed", "", 1},
      {"/s/ok", StatusCode::OK, "", "hi", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string answer = "stale";
    CallStatus st = ch->Call(c.path, {"req"}, std::chrono::system_clock::now() + 5s, answer);
    EXPECT_EQ(st.error_code(), c.code) << Show(st);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(server.Seen(c.path), c.requests);
  }
  // A new connection after each cut one and after the GOAWAY; none for the other errors.
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(ch->State(), ChannelState::Ready);
}

}  // namespace
