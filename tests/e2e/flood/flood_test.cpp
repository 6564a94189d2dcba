// A flood of pushes: 200 clients post to the push route for 30 seconds. The agent keeps answering
// (a probe made during the flood gets its answer within a few seconds), its memory stays bounded,
// it does not crash, and every sample answered 200 reached the transfer service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/faults/fixture.h"

namespace faults {
namespace {

constexpr int kClients = 200;
constexpr auto kFlood = 30s;

struct RssPoint {
  std::chrono::milliseconds at;
  int64_t kib;
};

TEST_F(AgentFaults, FloodOfPushesAnsweredWithBoundedMemory) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto sink = startSink(zk.ConnectString(), "sink");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());

  auto cfg = config(zk.ConnectString());
  cfg.loglevel = "ERROR";  // the push route logs every request at INFO
  // 200 calls at once on a small machine: the flood is about the HTTP side, not the time-out.
  cfg.transferTimeout = 10;
  Child::Options opts;
  // Under the address sanitizer freed memory is held back (256 MiB by default) before reuse, which
  // would hide the agent's own growth; a small quarantine keeps the figure about the agent.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                     "quarantine_size_mb=16");
  auto agent = startAgent(cfg, "agent", opts);
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({sink.get()});
  // The first push also settles the connection to the sink.
  ASSERT_TRUE(Eventually(
      [&] {
        return Call(cfg.httpPort, "POST", "/api/update", PushBody({{"fault.warm", "", 1700000000, 1}}, "127.0.0.1"))
                   .status == 200;
      },
      60s))
      << report({sink.get()});

  const pid_t pid = agent->Pid();
  const int64_t rssStart = testsupport::ProcStatusKiB(pid, "VmRSS");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0}, refused{0}, unanswered{0};
  std::mutex mu;
  std::vector<std::vector<int64_t>> okStamps(kClients);  // per client, the timestamps answered 200
  std::map<std::string, int> failures;                  // what the other requests got, by kind

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", cfg.httpPort);
      cli.set_keep_alive(true);
      cli.set_connection_timeout(10s);
      cli.set_read_timeout(30s);
      cli.set_write_timeout(10s);
      std::vector<int64_t> ok;
      for (int64_t ts = 1700000000; !stop; ++ts) {
        const std::string body = PushBody({{"fault.flood", "client=" + std::to_string(c), ts, 1}}, "127.0.0.1");
        auto r = cli.Post("/api/update", body, "application/json");
        if (r && r->status == 200) {
          answered.fetch_add(1);
          ok.push_back(ts);
          continue;
        }
        (r ? refused : unanswered).fetch_add(1);
        {
          std::lock_guard lk(mu);
          ++failures[r ? std::to_string(r->status) + " " + r->body : "no answer: " + httplib::to_string(r.error())];
        }
        std::this_thread::sleep_for(50ms);
      }
      std::lock_guard lk(mu);
      okStamps[c] = std::move(ok);
    });
  }

  // Memory every half second, and a probe on a fresh connection every second.
  std::vector<RssPoint> rss;
  std::vector<Answer> probes;
  const auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  std::thread sampler([&] {
    while (!stop) {
      int64_t v = testsupport::ProcStatusKiB(pid, "VmRSS");
      if (v >= 0) rss.push_back({since(), v});
      std::this_thread::sleep_for(500ms);
    }
  });
  std::thread prober([&] {
    while (!stop) {
      probes.push_back(Call(cfg.httpPort, "GET", "/api/version", "", 30s));
      std::this_thread::sleep_for(1s);
    }
  });

  std::this_thread::sleep_for(kFlood);  // the flood's length, not a synchronisation
  stop = true;
  for (auto& t : clients) t.join();
  sampler.join();
  prober.join();

  ASSERT_TRUE(agent->Running()) << "the agent died in the flood\n" << report({sink.get()});
  const int64_t rssEnd = testsupport::ProcStatusKiB(pid, "VmRSS");
  const int64_t hwm = testsupport::ProcStatusKiB(pid, "VmHWM");
  // Growth over the second half: the highest reading of the second half against the highest of the
  // first, once the agent's pools, buffers and the sanitizer's quarantine have filled.
  int64_t firstHalfMax = 0, secondHalfMax = 0;
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(kFlood) / 2;
  for (auto& p : rss) {
    int64_t& slot = p.at < half ? firstHalfMax : secondHalfMax;
    slot = std::max(slot, p.kib);
  }
  std::string series;
  for (size_t i = 0; i < rss.size(); i += 10) series += " " + std::to_string(rss[i].kib / 1024);
  std::printf("agent RSS every 5 s (MiB):%s\n", series.c_str());
  for (auto& [kind, n] : failures) std::printf("  %d requests: %s\n", n, kind.c_str());
  std::chrono::milliseconds slowest{0};
  int probeFailures = 0;
  for (auto& p : probes) {
    slowest = std::max(slowest, p.took);
    probeFailures += p.status != 200;
  }
  std::printf(
      "flood: %d clients for %llds: %lld answered 200, %lld other answers, %lld without answer (%.0f/s)\n"
      "probes: %zu, %d failed, slowest %lld ms\n"
      "agent RSS: start %lld KiB, first half max %lld KiB, second half max %lld KiB, end %lld KiB, peak (VmHWM) "
      "%lld KiB\n",
      kClients, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kFlood).count()),
      static_cast<long long>(answered.load()), static_cast<long long>(refused.load()),
      static_cast<long long>(unanswered.load()),
      answered.load() / std::chrono::duration<double>(kFlood).count(), probes.size(), probeFailures,
      static_cast<long long>(slowest.count()), static_cast<long long>(rssStart), static_cast<long long>(firstHalfMax),
      static_cast<long long>(secondHalfMax), static_cast<long long>(rssEnd), static_cast<long long>(hwm));

  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "the healthy sink took every push";
  // The HTTP library listens with a short accept queue; a connection it overflows can go unserved.
  EXPECT_LE(unanswered.load() * 100, answered.load()) << "more than 1% of the pushes got no answer";
  EXPECT_FALSE(probes.empty());
  EXPECT_EQ(probeFailures, 0);
  EXPECT_LE(slowest, 5s) << "a probe waited too long for its answer";
  // Measured here: under the sanitizer about 330 MiB after the first half and 15-30 MiB more by the
  // end (its own bookkeeping of the connection threads); without it a flat 45 MiB over 90 s. The
  // bound catches requests, connections or channels piling up; lost allocations are the leak
  // checker's at the clean stop.
  const int64_t allowed = 16 * 1024 + firstHalfMax / 5;
  EXPECT_LE(secondHalfMax - firstHalfMax, allowed) << "memory kept growing through the flood";
  EXPECT_LE(hwm, 1024 * 1024) << "peak resident set above 1 GiB";

  // Every sample answered 200 reached the sink.
  auto got = testsupport::UploadedKeyCounts(sink->Out());
  size_t missing = 0;
  std::string example;
  for (int c = 0; c < kClients; ++c) {
    for (int64_t ts : okStamps[c]) {
      const std::string key = "fault.flood|127.0.0.1|client=" + std::to_string(c) + "|" + std::to_string(ts);
      if (!got.count(key)) {
        ++missing;
        example = key;
      }
    }
  }
  EXPECT_EQ(missing, 0u) << "samples answered 200 but never received, e.g. " << example;

  expectCleanStop(*agent);
}

// Large pushes at once share the budget for bodies in flight: each is answered 200, or 503 with
// Retry-After and then taken on a later try; nothing of a refused push is applied, so every sample
// arrives exactly once, and the agent keeps answering meanwhile.
TEST_F(AgentFaults, LargePushesAtOnceShareTheBodyBudget) {
  constexpr int kPushers = 8;
  constexpr int kSamplesPerPush = 20000;  // about 2.6 MiB of JSON each
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto sink = startSink(zk.ConnectString(), "sink");
  ASSERT_TRUE(sink->Ready()) << Slurp(sink->Err());
  auto cfg = config(zk.ConnectString());
  cfg.loglevel = "ERROR";
  cfg.bodyBudget = 4;  // room for one push and its samples at a time
  cfg.transferTimeout = 20;
  auto agent = startAgent(cfg, "agent");
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({sink.get()});

  std::vector<std::string> bodies;
  for (int p = 0; p < kPushers; ++p) {
    std::vector<Sample> samples;
    for (int i = 0; i < kSamplesPerPush; ++i) samples.push_back({"fault.big", "pusher=" + std::to_string(p), 1700000000 + i, 1});
    bodies.push_back(PushBody(samples, "127.0.0.1"));
  }
  std::atomic<int> busy{0}, busyWithoutRetryAfter{0};
  std::vector<int> finalStatus(kPushers, -1);
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      httplib::Client cli("127.0.0.1", cfg.httpPort);
      cli.set_read_timeout(60s);
      cli.set_write_timeout(60s);
      for (int attempt = 0; attempt < 60; ++attempt) {
        auto r = cli.Post("/api/update", bodies[p], "application/json");
        finalStatus[p] = r ? r->status : -1;
        if (!r || r->status != 503) return;
        busy.fetch_add(1);
        if (r->get_header_value("Retry-After") != "1") busyWithoutRetryAfter.fetch_add(1);
        std::this_thread::sleep_for(1s);
      }
    });
  }
  std::vector<Answer> probes;
  std::atomic<bool> pushing{true};
  std::thread prober([&] {
    while (pushing) {
      probes.push_back(Call(cfg.httpPort, "GET", "/api/version", "", 30s));
      std::this_thread::sleep_for(200ms);
    }
  });
  for (auto& t : pushers) t.join();
  pushing = false;
  prober.join();

  std::printf("large pushes: %d of %d samples each, %d answered 503 on the way; peak (VmHWM) %lld KiB\n", kPushers,
              kSamplesPerPush, busy.load(), static_cast<long long>(testsupport::ProcStatusKiB(agent->Pid(), "VmHWM")));
  for (int p = 0; p < kPushers; ++p) EXPECT_EQ(finalStatus[p], 200) << "pusher " << p;
  EXPECT_EQ(busyWithoutRetryAfter.load(), 0);
  for (const auto& a : probes) EXPECT_EQ(a.status, 200) << "the agent stopped answering while pushes waited";
  // Every pushed sample at the sink, each exactly once.
  size_t distinct = 0, wrong = 0;
  std::string example;
  Eventually([&] {
    distinct = wrong = 0;
    for (const auto& [key, n] : testsupport::UploadedKeyCounts(sink->Out())) {
      if (key.rfind("fault.big|", 0) != 0) continue;
      ++distinct;
      if (n != 1) {
        ++wrong;
        example = key + " x" + std::to_string(n);
      }
    }
    return distinct == static_cast<size_t>(kPushers * kSamplesPerPush);
  }, 30s);
  EXPECT_EQ(distinct, static_cast<size_t>(kPushers * kSamplesPerPush));
  EXPECT_EQ(wrong, 0u) << "a sample arrived more than once, e.g. " << example;
  expectCleanStop(*agent);
}

// A connected TCP socket to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(AgentFaults, IdleKeepAliveConnectionsDoNotStarveTheApi) {
  // Local programs that keep their connections open between pushes (HTTP/1.1 keeps them by
  // default) must not hold the API for everybody else. More connections than the machine has cores,
  // each with one request answered and then silent.
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto cfg = config(zk.ConnectString());
  auto agent = startAgent(cfg);
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report();

  const int idle = static_cast<int>(std::max(8u, std::thread::hardware_concurrency())) + 8;
  std::vector<int> socks;
  struct Closer {
    std::vector<int>& s;
    ~Closer() {
      for (int fd : s) ::close(fd);
    }
  } closer{socks};
  const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < idle; ++i) {
    int fd = connectLoopback(cfg.httpPort);
    ASSERT_GE(fd, 0);
    socks.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }

  Answer probe = Call(cfg.httpPort, "GET", "/api/version", "", 30s);
  std::printf("probe beside %d idle connections: status %d after %lld ms\n", idle, probe.status,
              static_cast<long long>(probe.took.count()));
  EXPECT_EQ(probe.status, 200);
  EXPECT_LE(probe.took, 5s);
  // The idle connections were answered too.
  for (int fd : socks) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
  }
  // A stop with the idle connections still open ends within the service unit's stop timeout (15 s):
  // an idle connection is closed after a few seconds.
  auto before = std::chrono::steady_clock::now();
  expectCleanStop(*agent);
  auto took = std::chrono::steady_clock::now() - before;
  std::printf("stop beside %d idle connections took %lld ms\n", idle,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace faults
