// Lookups of service instances: every delivery asks GetInstance, every heartbeat GetAllInstance,
// while watcher chains replace lists under the same lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/discovery/container.h"

namespace {

// The two vectors run in parallel: entry i of each describes the same instance, so they must be
// filled together.
void fill(agent::discovery::NameContainer& c, const std::string& shortName, int n) {
  std::vector<std::string> fulls;
  std::vector<agent::discovery::NameNodeContent> recs;
  for (int i = 0; i < n; ++i) {
    fulls.push_back("/platform/transfer/instance-" + std::to_string(i));
    agent::discovery::NameNodeContent r;
    r.set_ip("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    r.set_port(8000 + i);
    recs.push_back(r);
  }
  c.SetNameBatch(shortName, fulls, recs);
}

void BM_GetName(benchmark::State& state) {
  // Static, so the threads of a run share one container and contend for it. Only thread 0 fills
  // it; the others cannot start looking up before that, because the threads wait for each other at
  // the start of the loop.
  static agent::discovery::NameContainer c;
  if (state.thread_index() == 0) fill(c, "transferns", static_cast<int>(state.range(0)));
  std::string ip;
  int port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.GetName("transferns", ip, port));
  }
}
BENCHMARK(BM_GetName)->Arg(1)->Arg(16)->Arg(256)->Threads(1)->Threads(2);

void BM_GetNameBatch(benchmark::State& state) {
  agent::discovery::NameContainer c;
  fill(c, "heartbeatns", static_cast<int>(state.range(0)));
  std::vector<agent::discovery::NameNodeContent> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.GetNameBatch("heartbeatns", out));
  }
  // Items are instances, not calls: one call with 256 registered counts as 256.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetNameBatch)->Arg(1)->Arg(16)->Arg(256);

void BM_SetNameBatch(benchmark::State& state) {
  agent::discovery::NameContainer c;
  // The timing includes building the names and records, not just the replacement in the container.
  for (auto _ : state) fill(c, "transferns", static_cast<int>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetNameBatch)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
