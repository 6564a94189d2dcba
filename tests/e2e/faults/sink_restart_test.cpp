// The transfer service dies (SIGKILL) while samples are being pushed through the agent's push route,
// and comes back on the same address.
//
// The push route forwards synchronously: a 200 means the transfer service took the samples; a
// failure is answered 400 and nothing is kept by the agent (not queued, not spooled), so the
// pushing program retries. Our clients do, until they get 200. What must hold:
//   - no loss: every sample has arrived at a sink;
//   - the agent adds no copies of its own: a sample arrived at most once per push of it, and a
//     sample whose first push was answered 200 arrived exactly once;
//   - the only legitimate duplicate is a push the killed sink had taken (it prints a request before
//     answering) but died before answering: the client saw a failure and pushed again. So extra
//     copies are found in the killed sink's output only; the restarted sink got each sample once.
//     The sink is made to hold the requests it takes just before the kill, so this case occurs in
//     every run;
//   - pushed samples never reach the spool.
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace faults {
namespace {

struct Pushed {
  std::vector<std::string> keys;
  int attempts = 0;
  bool delivered = false;
};

// Clients that push unique samples (metric "fault.push", tags client=<n>, timestamps counting up),
// a few per request, each request repeated until it is answered 200.
class Pushers {
 public:
  Pushers(int port, int clients) : port_(port) {
    const int64_t base = 1700000000;
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, c, base] {
        for (int64_t seq = 0; !stop_; ++seq) {
          std::vector<Sample> batch;
          for (int i = 0; i < kPerRequest; ++i) {
            batch.push_back({"fault.push", "client=" + std::to_string(c), base + seq * kPerRequest + i,
                             static_cast<double>(seq)});
          }
          Pushed p;
          for (auto& s : batch) p.keys.push_back(SampleKeyOf(s, "127.0.0.1"));
          const std::string body = PushBody(batch, "127.0.0.1");
          // Once stopping, a request already begun is still carried through, for a while.
          p.delivered = Eventually(
              [&] {
                ++p.attempts;
                if (Call(port_, "POST", "/api/update", body, 10s).status == 200) return true;
                failed_.fetch_add(1);
                return false;
              },
              90s, 100ms);
          if (p.delivered) ok_.fetch_add(1);
          std::lock_guard lk(mu_);
          pushed_.push_back(std::move(p));
        }
      });
    }
  }
  ~Pushers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int64_t Ok() const { return ok_.load(); }
  int64_t Failed() const { return failed_.load(); }
  std::vector<Pushed> Results() {
    std::lock_guard lk(mu_);
    return pushed_;
  }
  static constexpr int kPerRequest = 5;

 private:
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ok_{0}, failed_{0};
  std::mutex mu_;
  std::vector<Pushed> pushed_;
  std::vector<std::thread> threads_;
};

TEST_F(AgentFaults, SinkKilledDuringPushesAndRestartedLosesNothing) {
  auto& zk = testsupport::ZkServer::Shared();
  ASSERT_TRUE(zk.Running());
  auto first = startSink(zk.ConnectString(), "sink1");
  ASSERT_TRUE(first->Ready()) << Slurp(first->Err());
  const int sinkPort = first->Port();
  const fs::path firstOut = first->Out();

  auto cfg = config(zk.ConnectString());
  auto agent = startAgent(cfg);
  ASSERT_TRUE(apiUp(cfg.httpPort)) << report({first.get()});

  Pushers pushers(cfg.httpPort, 4);
  ASSERT_TRUE(Eventually([&] { return pushers.Ok() >= 40; }, 60s)) << report({first.get()});

  // Killed while the clients keep pushing, with requests it has taken and not answered: it holds
  // them (hang) until the kill, so the case of a push received but never confirmed is certain.
  ASSERT_TRUE(first->SetMode("hang")) << Slurp(first->Err());
  const size_t held = first->OutSize();
  ASSERT_TRUE(Eventually([&] { return !testsupport::SinkUploads(firstOut, held).empty(); }, 30s, 20ms))
      << report({first.get()});
  first->Process().Kill();
  const int64_t failedBefore = pushers.Failed();
  ASSERT_TRUE(Eventually([&] { return pushers.Failed() >= failedBefore + 8; }, 30s))
      << "pushes kept succeeding with the sink dead\n" << report({first.get()});

  // Back on the same port; it replaces its stale registration of the dead session.
  auto second = startSink(zk.ConnectString(), "sink2", "127.0.0.1:" + std::to_string(sinkPort));
  ASSERT_TRUE(second->Ready()) << Slurp(second->Err());
  const int64_t okAtRestart = pushers.Ok();
  ASSERT_TRUE(Eventually([&] { return pushers.Ok() >= okAtRestart + 40; }, 90s))
      << "pushes did not recover after the sink came back\n" << report({first.get(), second.get()});
  pushers.Stop();
  ASSERT_TRUE(agent->Running()) << report({second.get()});

  auto inFirst = testsupport::UploadedKeyCounts(firstOut);
  auto inSecond = testsupport::UploadedKeyCounts(second->Out());
  auto spooled = testsupport::ReadSpool(cfg.spool);
  size_t samples = 0, retried = 0, lost = 0, overCopied = 0, firstTryDuplicated = 0, secondDuplicated = 0,
         inSpool = 0, duplicates = 0;
  std::string example;
  for (const auto& p : pushers.Results()) {
    ASSERT_TRUE(p.delivered) << "a push was never answered 200 within its time\n" << report({second.get()});
    retried += p.attempts > 1;
    for (const auto& k : p.keys) {
      ++samples;
      const int a = inFirst.count(k) ? inFirst[k] : 0, b = inSecond.count(k) ? inSecond[k] : 0;
      if (a + b == 0) {
        ++lost;
        example = k;
      }
      if (a + b > p.attempts) ++overCopied;
      if (p.attempts == 1 && a + b != 1) ++firstTryDuplicated;
      if (b > 1) ++secondDuplicated;
      if (a + b > 1) ++duplicates;
      inSpool += spooled.keys.count(k);
    }
  }
  std::printf("pushed %zu samples in %zu requests (%zu retried); %zu arrived twice or more\n", samples,
              pushers.Results().size(), retried, duplicates);
  EXPECT_GT(retried, 0u) << "the kill hit no push";
  EXPECT_GT(duplicates, 0u) << "the pushes the killed sink held were not pushed again";
  EXPECT_EQ(lost, 0u) << "e.g. " << example;
  EXPECT_EQ(overCopied, 0u) << "samples arrived more often than they were pushed";
  EXPECT_EQ(firstTryDuplicated, 0u) << "samples pushed once arrived more than once";
  EXPECT_EQ(secondDuplicated, 0u) << "the restarted sink got a sample twice";
  EXPECT_EQ(inSpool, 0u) << "pushed samples were spooled although their client was told of the failure";

  expectCleanStop(*agent);
}

}  // namespace
}  // namespace faults
