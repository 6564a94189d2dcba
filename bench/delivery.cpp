// The producer -> consumer -> batch hand-off rate of the outbox (spool line rates are in model.cpp).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/config/config.h"
#include "agent/delivery/destination.h"
#include "agent/delivery/outbox.h"

namespace {

// Every field is a fixed literal, so repeated runs push identical samples.
agent::sample::MetricValue typical() {
  agent::sample::MetricValue m;
  m.set_metric("sys.host.disk.io.util");
  m.set_endpoint("10.20.30.40");
  m.set_tags("device=nvme0n1,mount=/data");
  m.set_value(37.4);
  m.set_timestamp(1700000000);
  m.set_metrictype("gauge");
  m.set_frequency(60);
  return m;
}

// Pauses return at once so the consumer starts without its random delay.
class NoPauseClock : public common::Clock {
 public:
  // The duration is ignored; the result is false only once a stop has been requested on the token.
  bool SleepFor(std::chrono::milliseconds, std::stop_token st) override { return !st.stop_requested(); }
};

void BM_QueueHandOff(benchmark::State& state) {
  const int64_t n = state.range(0);
  // The settings are changed on a private copy and then published whole through SetConfig, so the
  // object Config() handed out keeps its values.
  auto cfg = std::make_shared<agent::config::GlobalConfig>(*agent::config::Config());
  cfg->Package.Size = 500;
  cfg->Resender.Enabled = false;
  agent::config::SetConfig(cfg);
  NoPauseClock clock;
  auto sample = typical();
  for (auto _ : state) {
    // Declared before the destination and the outbox, and so destroyed after them: the send
    // callback holds a reference to this counter and may run on another thread.
    std::atomic<int64_t> delivered{0};
    auto settings = agent::delivery::MainTransfer();
    settings.send = [&](const agent::sample::MetricList& v, int) {
      delivered.fetch_add(static_cast<int64_t>(v.size()));
      return common::Status();
    };
    agent::delivery::Destination main(std::move(settings), {&clock, nullptr});
    agent::delivery::Outbox outbox(10000, {&main}, {&clock, [] { return int64_t{500}; }});
    outbox.StartConsumer();
    agent::sample::MetricList batch(1000, sample);
    for (int64_t i = 0; i < n; i += 1000) {
      agent::sample::MetricList copy = batch;
      // Offer may take only part of the batch, so the next call resumes at from. If it takes 400
      // of 1000, the next starts at 400; a result of 0 yields the processor and tries again, so no
      // sample is dropped here.
      for (size_t from = 0; from < copy.size();) {
        size_t took = outbox.Offer(copy, from, nullptr);
        from += took;
        if (took == 0) std::this_thread::yield();
      }
    }
    while (delivered.load() < n) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel("samples");
}
// Wall time is the measure, because CPU time of the calling thread would leave out work done on
// other threads.
BENCHMARK(BM_QueueHandOff)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
