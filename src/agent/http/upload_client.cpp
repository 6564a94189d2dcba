// Upload mode of the program: hands one JSON payload to the agent running on this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent/config/config.h"
#include "agent/http/server.h"
#include "common/file.h"

namespace agent::http {

namespace {
constexpr time_t kNoLimit = 365L * 24 * 3600;

// Why the agent's port cannot be reached, for the error line: the client library says only that
// the connection failed, so one connect of our own tells the cause.
std::string connectCause(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::ErrnoTextLower(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err == 0 ? "connection failed" : common::ErrnoTextLower(err);
}
}  // namespace

int UploadClient(const std::string& data, int port, std::string& printed) {
  if (data.size() < 32) {
    printed = "invalid input " + data;
    return 1;
  }
  httplib::Client cli("127.0.0.1", port);
  // No time limit on the request, as the command waits for the agent's answer.
  cli.set_read_timeout(kNoLimit, 0);
  cli.set_write_timeout(kNoLimit, 0);
  auto res = cli.Post("/api/update", data, "application/json");
  if (!res) {
    if (res.error() == httplib::Error::Connection) {
      printed = "error: connect 127.0.0.1:" + std::to_string(port) + ": " + connectCause(port);
    } else {
      printed = "error: " + httplib::to_string(res.error());
    }
    return 1;
  }
  if (res->status == 200) {
    printed = "success";
    return 0;
  }
  printed = "error: " + res->body;
  return 1;
}

void UploadMode(const std::string& data) {
  std::string line;
  int status = UploadClient(data, static_cast<int>(agent::config::Config()->Http.ListenPort), line);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace agent::http
