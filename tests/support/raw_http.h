// A raw HTTP client connection for the tests where a client must misbehave (ambiguous framing,
// pipelined requests, slow or over-long sends): bytes go out as given and come back as read.
//
//   testsupport::RawConnection c("127.0.0.1", port);
//   c.Send("GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n");
//   std::string answer = c.ReadAnswer();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testsupport {

class RawConnection {
 public:
  // Connects to host:port; `from` picks the source address. `receiveBuffer` (bytes; 0: the system's,
  // growing as needed) keeps the socket's receive buffer small, so that a large answer waits for the
  // reader at the server.
  RawConnection(const std::string& host, int port, const std::string& from = "", int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!from.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends what it can; false once the server has gone.
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits up to `limit` for data; appends it to `got`. Returns false when the server closed (or reset).
  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until the server closes; false when it is still open after `limit`.
  bool ReadUntilClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadSome(std::chrono::milliseconds(50))) return true;
    }
    return false;
  }
  // Reads one whole answer (headers and a Content-Length body) and takes it out of `got`; empty
  // when none came whole within `limit` or the server closed first.
  std::string ReadAnswer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) len = std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + len) {
          std::string answer = got.substr(0, head + 4 + len);
          got.erase(0, head + 4 + len);
          return answer;
        }
      }
      if (std::chrono::steady_clock::now() >= end || !ReadSome(std::chrono::milliseconds(50))) return "";
    }
  }

  std::string got;  // what was read and not yet taken by ReadAnswer

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace testsupport
