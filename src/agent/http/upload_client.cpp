// Upload mode of the program: hands one JSON payload to the agent running on this host.
#include <cstdio>
#include <cstdlib>

#include "agent/config/config.h"
#include "agent/http/server.h"

namespace agent::http {

namespace {
constexpr time_t kNoLimit = 365L * 24 * 3600;
}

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
    printed = "error: " + httplib::to_string(res.error());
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
