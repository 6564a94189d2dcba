// The rates the built agent delivers, against a load of known pace. A network namespace of the
// test's own holds the sink, the agent and a TCP stream over its loopback sent at a fixed rate, so
// nothing else moves the loopback counters; the agent's "lo" byte rates must match that rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/processes.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::Slurp;

namespace {

// A namespace with only its loopback, up; the calling thread inside it until scope end (threads
// and processes it starts meanwhile are inside too). Deleted at scope end.
class OwnNetwork {
 public:
  explicit OwnNetwork(const testsupport::ScratchDir& dir) : dir_(dir) {
    name_ = "agent-rates-" + std::to_string(::getpid());
    if (testsupport::RunIp({"netns", "add", name_}, dir_, error_) != 0) return;
    made_ = true;
    if (testsupport::RunIp({"-n", name_, "link", "set", "lo", "up"}, dir_, error_) != 0) return;
    host_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = host_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (!entered_) error_ = "setns into " + name_ + " failed";
    if (target >= 0) ::close(target);
  }
  ~OwnNetwork() {
    if (entered_ && ::setns(host_, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
    if (host_ >= 0) ::close(host_);
    std::string err;
    if (made_ && testsupport::RunIp({"netns", "delete", name_}, dir_, err) != 0) ADD_FAILURE() << "ip netns delete: " << err;
  }
  bool Entered() const { return entered_; }
  const std::string& Error() const { return error_; }

 private:
  const testsupport::ScratchDir& dir_;
  std::string name_, error_;
  bool made_ = false, entered_ = false;
  int host_ = -1;
};

// A TCP stream over 127.0.0.1 at `bytesPerSecond`: what is due by the clock is sent every 2 ms, so
// a late wake-up is made up at once and the rate holds over any window longer than a few ticks.
class PacedStream {
 public:
  explicit PacedStream(uint64_t bytesPerSecond) : rate_(bytesPerSecond) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    out_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(out_, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    in_ = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(ls);
    if (in_ < 0) return;
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (::recv(in_, buf.data(), buf.size(), 0) > 0) {
      }
    });
    writer_ = std::thread([this] {
      std::vector<char> buf(1 << 20, 'x');
      const auto start = std::chrono::steady_clock::now();
      uint64_t sent = 0;
      while (!stop_) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        const uint64_t due = rate_ * static_cast<uint64_t>(us.count()) / 1000000;
        while (sent < due) {
          ssize_t n = ::send(out_, buf.data(), std::min<uint64_t>(due - sent, buf.size()), MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<uint64_t>(n);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PacedStream() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (out_ >= 0) ::close(out_);
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) ::close(in_);
  }
  bool Running() const { return writer_.joinable(); }

 private:
  uint64_t rate_;
  int out_ = -1, in_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_, writer_;
};

// Values of `metric` with `tags` in the transfer requests the sink printed, in arrival order.
std::vector<double> delivered(const fs::path& sinkOut, const std::string& metric, const std::string& tags) {
  std::vector<double> out;
  std::istringstream in(Slurp(sinkOut));
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("method", "") != "/telvar3.Transfer/Update") continue;
    const Json& req = j["request"];
    if (!req.is_object() || !req.contains("MetricValues")) continue;
    for (const auto& m : req["MetricValues"])
      if (m.value("Metric", "") == metric && m.value("Tags", "") == tags) out.push_back(m.value("Value", 0.0));
  }
  return out;
}

}  // namespace

// The agent's configuration for these runs: the transfer service at `sinkPort` by address (no
// ZooKeeper), the loopback the only interface read, interfaces read every `netInterval` seconds.
void writeConfig(const testsupport::ScratchDir& dir, int sinkPort, int netInterval) {
  testsupport::AgentConfig c;
  c.zk = "127.0.0.1:1";
  c.logdir = dir.sub("log");
  c.spool = dir.sub("spool");
  c.spoolgray = dir.sub("spoolgray");
  c.net = netInterval;
  Json cfg = Json::parse(testsupport::AgentConfigJson(c));
  cfg["transfer"]["addr"] = "127.0.0.1:" + std::to_string(sinkPort);
  cfg["collector"]["ifaceprefix"] = Json::array({"lo"});
  std::ofstream(dir.sub("cfg.json")) << cfg.dump(2);
}

// `agent -once` reads the interfaces twice, one second apart, and divides by that window as it
// was measured, however long the other samplers take between the two readings.
TEST(DeliveredRates, OneReadingMatchesAPacedLoad) {
  testsupport::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  OwnNetwork net(dir);
  if (!net.Entered()) GTEST_SKIP() << "no network namespace of the test's own: " << net.Error();
  constexpr uint64_t kRate = 20'000'000;
  PacedStream load(kRate);
  ASSERT_TRUE(load.Running());
  writeConfig(dir, 1, 60);
  std::vector<std::string> rates;
  std::vector<double> inRates, outRates;
  for (int run = 0; run < 3; ++run) {
    Child once({AGENT_BINARY, "-once", "-c", dir.sub("cfg.json")}, dir.sub("once.out"), dir.sub("once.err"));
    ASSERT_GE(once.ExitCode(120s), 0) << Slurp(dir.sub("once.err"));
    std::istringstream in(Slurp(dir.sub("once.out")));
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
      Json m = Json::parse(line, nullptr, false);
      if (!m.is_object() || m.value("Tags", "") != "iface=lo") continue;
      const std::string metric = m.value("Metric", "");
      if (metric != "sys.host.net.in.bytes" && metric != "sys.host.net.out.bytes") continue;
      ++found;
      rates.push_back(metric + "=" + std::to_string(m.value("Value", 0.0)));
      (metric == "sys.host.net.in.bytes" ? inRates : outRates).push_back(m.value("Value", 0.0));
    }
    ASSERT_EQ(found, 2) << Slurp(dir.sub("once.out")) << Slurp(dir.sub("once.err"));
  }
  std::string all;
  for (const auto& r : rates) all += r + " ";
  std::printf("-once lo rates against %llu B/s: %s\n", static_cast<unsigned long long>(kRate), all.c_str());
  for (auto* series : {&inRates, &outRates}) {
    std::vector<double> v = *series;
    std::sort(v.begin(), v.end());
    // One-second windows: the middle run decides, a writer stalled at a window's edge does not.
    EXPECT_NEAR(v[1], static_cast<double>(kRate), 0.05 * kRate) << all;
    for (double x : v) EXPECT_NEAR(x, static_cast<double>(kRate), 0.15 * kRate) << all;
  }
}

TEST(DeliveredRates, LoopbackBytesMatchAPacedLoad) {
  testsupport::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  OwnNetwork net(dir);
  if (!net.Entered()) GTEST_SKIP() << "no network namespace of the test's own: " << net.Error();

  // 20 MB/s of payload; TCP headers and acknowledgements add well under 1 % on loopback, the
  // agent's own deliveries a few KB a second.
  constexpr uint64_t kRate = 20'000'000;
  PacedStream load(kRate);
  ASSERT_TRUE(load.Running());

  testsupport::Sink sink(dir.path(), "sink", "");
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  writeConfig(dir, sink.Port(), 3);
  Child agent({AGENT_BINARY, "-c", dir.sub("cfg.json")}, dir.sub("agent.out"), dir.sub("agent.err"));
  ASSERT_TRUE(agent.Started());
  auto diagnostics = [&] {
    return "--- agent stderr\n" + Slurp(dir.sub("agent.err")) + testsupport::LogTails(dir.sub("log")) +
           "--- sink stderr\n" + Slurp(sink.Err());
  };

  // Three windows of the interface sampler (3 s each), every one inside the load.
  std::vector<double> in, out;
  ASSERT_TRUE(Eventually(
      [&] {
        in = delivered(sink.Out(), "sys.host.net.in.bytes", "iface=lo");
        out = delivered(sink.Out(), "sys.host.net.out.bytes", "iface=lo");
        return in.size() >= 3 && out.size() >= 3;
      },
      90s))
      << in.size() << " in, " << out.size() << " out samples\n"
      << diagnostics();
  ASSERT_TRUE(agent.Running()) << diagnostics();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(30s), 0) << diagnostics();

  for (auto* series : {&in, &out}) {
    std::vector<double> v(series->begin(), series->begin() + 3);
    std::string all;
    for (double x : v) all += std::to_string(x) + " ";
    std::printf("delivered lo rates against %llu B/s: %s\n", static_cast<unsigned long long>(kRate), all.c_str());
    std::sort(v.begin(), v.end());
    // The middle of three windows: one window disturbed by a stalled writer does not decide.
    EXPECT_NEAR(v[1], static_cast<double>(kRate), 0.03 * kRate) << "delivered lo byte rates: " << all;
    for (double x : v) EXPECT_NEAR(x, static_cast<double>(kRate), 0.10 * kRate) << "delivered lo byte rates: " << all;
  }
}
