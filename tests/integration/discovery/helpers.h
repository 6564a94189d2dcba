// Log capture and a hand-driven clock for the name-service tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/clock.h"
#include "log/logger.h"

namespace nstest {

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
  bool WaitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Count(needle) >= times;
  }

 private:
  std::string dir_;
  int saved_ = -1;
};

// Time moves only when the test says so; sleepers wake when their deadline is passed or on stop.
class ManualClock : public common::Clock {
 public:
  int64_t Now() const override { return NowMillis() / 1000; }
  int64_t NowMillis() const override {
    std::lock_guard lk(mu_);
    return nowMs_;
  }
  int64_t MonoMillis() const override { return NowMillis(); }
  bool SleepFor(std::chrono::milliseconds d, std::stop_token st) override {
    std::unique_lock lk(mu_);
    int64_t until = nowMs_ + d.count();
    ++sleepers_;
    cv_.notify_all();
    bool reached = cv_.wait(lk, st, [&] { return nowMs_ >= until; });
    --sleepers_;
    return reached;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    nowMs_ += d.count();
    cv_.notify_all();
  }
  bool WaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t nowMs_ = 1'700'000'000'000;
  int sleepers_ = 0;
};

// Pauses pass at once (a retry loop is then paced by its own connection waits).
class InstantClock : public common::Clock {
 public:
  bool SleepFor(std::chrono::milliseconds, std::stop_token st) override { return !st.stop_requested(); }
};

inline bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace nstest
