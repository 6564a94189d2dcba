// Shared pieces of the delivery tests: a recording transfer, spool readers and the configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/delivery/destination.h"
#include "agent/delivery/outbox.h"
#include "agent/delivery/spool.h"
#include "agent/rpc/transfer.h"
#include "common/file.h"
#include "support/config_scope.h"
#include "support/fixed_random.h"
#include "support/scratch_dir.h"
#include "support/stepping_clock.h"

namespace deliverytest {

// Records every call; each call's outcome comes from the `ok` functions (call index from 0).
struct FakeTransfer {
  struct Call {
    size_t size;
    int attempt;
    std::vector<std::string> metrics;
  };
  // Sends may run on the outbox's consumer thread while a test polls the counts, so the senders
  // and the counting methods below take this lock.
  std::mutex mu;
  std::vector<Call> main, gray;
  // Replace it only while no send can be running, because the assignment itself takes no lock.
  std::function<bool(size_t call, int attempt)> mainOk = [](size_t, int) { return true; };
  std::function<bool(size_t call)> grayOk = [](size_t) { return true; };

  agent::delivery::SendFn mainSend() {
    // The lambda keeps a pointer to this object, so the FakeTransfer must outlive every
    // destination that holds the sender.
    return [this](const agent::sample::MetricList& v, int attempt) {
      std::function<bool(size_t, int)> f;
      size_t n;
      {
        std::lock_guard lk(mu);
        // Taken before the push, so the first call has index 0. With mainOk returning call == 2,
        // calls 0 and 1 fail and the third succeeds.
        n = main.size();
        main.push_back({v.size(), attempt, names(v)});
        // Copied under the lock but called after its release: the mutex is not recursive, so an
        // outcome function that called mainCalls() would otherwise deadlock.
        f = mainOk;
      }
      return f(n, attempt) ? common::Status() : common::Status::Error("down");
    };
  }
  agent::delivery::SendFn graySend() {
    return [this](const agent::sample::MetricList& v, int) {
      std::function<bool(size_t)> f;
      size_t n;
      {
        std::lock_guard lk(mu);
        n = gray.size();
        // The attempt number is not kept for gray calls; 0 is stored even for a retry.
        gray.push_back({v.size(), 0, names(v)});
        f = grayOk;
      }
      return f(n) ? common::Status() : common::Status::Error("down");
    };
  }
  std::vector<size_t> mainSizes() {
    std::lock_guard lk(mu);
    std::vector<size_t> out;
    for (auto& c : main) out.push_back(c.size);
    return out;
  }
  size_t mainCalls() {
    std::lock_guard lk(mu);
    return main.size();
  }
  size_t grayCalls() {
    std::lock_guard lk(mu);
    return gray.size();
  }
  static std::vector<std::string> names(const agent::sample::MetricList& v) {
    std::vector<std::string> out;
    for (auto& m : v) out.push_back(m.metric());
    return out;
  }
};

// The agent's two destinations with their calls going to `t`.
inline agent::delivery::Destination::Settings mainSettings(FakeTransfer& t) {
  // Only the sender is replaced; all other settings stay those the agent itself uses.
  auto s = agent::delivery::MainTransfer();
  s.send = t.mainSend();
  return s;
}
inline agent::delivery::Destination::Settings graySettings(FakeTransfer& t) {
  auto s = agent::delivery::GrayTransfer();
  s.send = t.graySend();
  return s;
}

// These counters are global to the process, so without a reset the retries of one test would add
// to the exact counts expected by the next.
inline void resetRetryCounters() {
  agent::rpc::TransferRetryNum = 0;
  agent::rpc::TransferGrayRetryNum = 0;
}

// File name -> lines of every spool file in `dir`.
inline std::map<std::string, std::vector<std::string>> spoolFiles(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> out;
  // With an error code, a missing directory yields an empty map instead of an exception.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto text = common::ReadFile(e.path().string());
    // A file that cannot be read still gets its entry, as if its text were empty.
    out[e.path().filename().string()] = common::SplitLines(text.value_or(""));
  }
  return out;
}
// Sums over all files, so a batch of 3 and a later one of 2 give 5 however they are split; a
// missing directory gives 0.
inline size_t spoolLines(const std::string& dir) {
  size_t n = 0;
  for (auto& [name, lines] : spoolFiles(dir)) n += lines.size();
  return n;
}

inline agent::sample::MetricValue sampleNamed(const std::string& name, double v = 1) {
  agent::sample::MetricValue m;
  m.set_metric(name);
  m.set_value(v);
  m.set_metrictype("gauge");
  return m;
}

}  // namespace deliverytest
