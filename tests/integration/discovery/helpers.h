// Log capture for the name-service tests, and how long they wait for ZooKeeper.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/logger.h"
#include "support/eventually.h"

namespace nstest {

// How long a test waits for what follows from a change in ZooKeeper (a watch firing, a chain
// reconnecting): longer than the default wait, as the server runs in a JVM beside the sanitized
// test program and may answer slowly.
inline constexpr std::chrono::milliseconds kZkWait{15000};

// Collects what the agent's log writes while it lives: the logger is pointed at a temporary
// directory and standard error is redirected to a file, so lines are found wherever the logger
// puts them.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/nslog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    close(fd);
    logging::InitLogger(dir_, "ns_", ".log", 50, "DEBUG");
  }
  ~LogCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Text() const {
    // Lines are written by the logger's own task: let it catch up first.
    logging::Flush();
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  size_t Count(const std::string& needle) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  // Waits until the needle was logged at least `times` times.
  bool WaitFor(const std::string& needle, size_t times = 1, std::chrono::milliseconds limit = kZkWait) const {
    return testsupport::Eventually([&] { return Count(needle) >= times; }, limit, std::chrono::milliseconds(20));
  }

 private:
  std::string dir_;
  int saved_ = -1;
};

}  // namespace nstest
