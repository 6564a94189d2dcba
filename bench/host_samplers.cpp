// Cost of the once-a-second samplers and of one pass of each host collector, next to a bare read of
// the same kernel files (the floor no parser can go under).
#include <benchmark/benchmark.h>

#include <string>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/collectors/collectors.h"
#include "agent/host/text.h"
#include "log/logger.h"

namespace collectors = agent::collectors;
namespace host = agent::host;

namespace {

// One buffer serves all the iterations, so its allocation need not be paid on each read. A failed
// read marks the benchmark as failed instead of reporting a time for it.
void bareRead(benchmark::State& state, const char* path) {
  std::string buf;
  for (auto _ : state) {
    auto st = host::ReadProcFile(path, buf);
    benchmark::DoNotOptimize(buf.data());
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
}

void setup() {
  // The initializer of a function-local static runs once per process, so each benchmark can call
  // setup() first and only the first call does the work. The bool exists only to carry that
  // initializer.
  static bool done = [] {
    agent::cgroup::SetCGroupSwitch();
    agent::config::UpdateConfig([](agent::config::GlobalConfig& g) {
      g.Collector.IfacePrefix = {};
      g.Collector.DiskStats.DeviceName.WhiteList = {"."};
      g.Collector.FileSys.MountPoint.WhiteList = {"."};
      g.Collector.FileSys.FileSystem.Blacklist = {"tmpfs", "overlay", "squashfs"};
    });
    return true;
  }();
  (void)done;
}

// `cpus` processor lines whose counters all move by `step` ticks.
host::ProcStat cpuReading(int cpus, uint64_t step) {
  // With step 1 the line reads "cpu 100 0 50 800 0 0 10": 960 ticks, 800 of them idle. Step 2
  // doubles each counter, so the difference between the two readings is again 960 ticks, about
  // 16.7% busy.
  std::string text = "cpu " + std::to_string(100 * step) + " 0 " + std::to_string(50 * step) + " " +
                     std::to_string(800 * step) + " 0 0 " + std::to_string(10 * step) + "\n";
  // The user ticks grow with the index, so the processors differ in load: per step cpu0 gets 1
  // user, 1 system, 10 idle and 1 softirq tick (3 of 13 busy), and cpu63 gets 64 user ticks (66 of
  // 76 busy). The aggregate line above is fixed and is not the sum of these lines.
  for (int i = 0; i < cpus; ++i)
    text += "cpu" + std::to_string(i) + " " + std::to_string((i + 1) * step) + " 0 " + std::to_string(step) + " " +
            std::to_string(10 * step) + " 0 0 " + std::to_string(step) + " 0 0 0\n";
  host::ProcStat ps;
  host::ParseProcStat(text, ps);
  return ps;
}

}  // namespace

static void BM_BareRead_ProcStat(benchmark::State& s) { bareRead(s, "/proc/stat"); }
static void BM_BareRead_Diskstats(benchmark::State& s) { bareRead(s, "/proc/diskstats"); }
static void BM_BareRead_Meminfo(benchmark::State& s) { bareRead(s, "/proc/meminfo"); }
static void BM_BareRead_Loadavg(benchmark::State& s) { bareRead(s, "/proc/loadavg"); }
static void BM_BareRead_Mounts(benchmark::State& s) { bareRead(s, "/proc/mounts"); }
static void BM_BareRead_NetDev(benchmark::State& s) { bareRead(s, "/proc/net/dev"); }
BENCHMARK(BM_BareRead_ProcStat);
BENCHMARK(BM_BareRead_Diskstats);
BENCHMARK(BM_BareRead_Meminfo);
BENCHMARK(BM_BareRead_Loadavg);
BENCHMARK(BM_BareRead_Mounts);
BENCHMARK(BM_BareRead_NetDev);

static void BM_UpdateCpuStat(benchmark::State& state) {
  collectors::CpuHistory h;
  // Only the status is consumed, and it is not checked, so a pass that returns an error is timed
  // like the others.
  for (auto _ : state) benchmark::DoNotOptimize(h.Update().ok());
}
BENCHMARK(BM_UpdateCpuStat);

static void BM_UpdateDiskStats(benchmark::State& state) {
  setup();
  collectors::DiskHistory h;
  for (auto _ : state) benchmark::DoNotOptimize(h.Update().ok());
}
BENCHMARK(BM_UpdateDiskStats);

// What the history task spends every second.
static void BM_SamplerSecond(benchmark::State& state) {
  setup();
  collectors::CpuHistory cpu;
  collectors::DiskHistory disk;
  for (auto _ : state) {
    // Both updates run in the same iteration, so the reported time is their sum.
    benchmark::DoNotOptimize(cpu.Update().ok());
    benchmark::DoNotOptimize(disk.Update().ok());
  }
}
BENCHMARK(BM_SamplerSecond);

static void BM_UpdateIfStats(benchmark::State& state) {
  setup();
  collectors::IfHistory h;
  for (auto _ : state) benchmark::DoNotOptimize(h.Update().ok());
}
BENCHMARK(BM_UpdateIfStats);

static void BM_CpuMetrics(benchmark::State& state) {
  collectors::CpuHistory h;
  // Usage comes from the difference between two readings, so two are pushed before timing starts.
  // They lie exactly one step apart, and the loop pushes no more, so the input is the same for all
  // the iterations.
  h.Push(cpuReading(static_cast<int>(state.range(0)), 1));
  h.Push(cpuReading(static_cast<int>(state.range(0)), 2));
  for (auto _ : state) benchmark::DoNotOptimize(h.Metrics());
}
// The argument is the number of processors in the synthetic readings, not that of the machine.
BENCHMARK(BM_CpuMetrics)->Arg(2)->Arg(64);

static void BM_MemMetrics(benchmark::State& state) {
  // Unlike the CPU, disk and network metrics benchmarks, this one has no synthetic input, so its
  // result depends on the machine it runs on.
  for (auto _ : state) benchmark::DoNotOptimize(collectors::MemMetrics());
}
BENCHMARK(BM_MemMetrics);

static void BM_LoadAvgMetrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(collectors::LoadAvgMetrics());
}
BENCHMARK(BM_LoadAvgMetrics);

static void BM_DfMetrics(benchmark::State& state) {
  setup();
  size_t n = 0;
  // The number of samples depends on what is mounted on the machine, so it is reported beside the
  // time; two machines compare only with this figure in view. The value kept is that of the last
  // pass.
  for (auto _ : state) n = collectors::DfMetrics().size();
  state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_DfMetrics);

static void BM_IOStatsMetrics(benchmark::State& state) {
  setup();
  collectors::DiskHistory h;
  std::vector<host::DiskStats> r(static_cast<size_t>(state.range(0)));
  // The two rounds are 1000 ms apart. Each device goes from 1000 to 2000 sectors, 10 to 20
  // requests and 100 to 200 ms of busy time, which makes 10 reads a second and 10% utilization.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < r.size(); ++i) {
      r[i].Device = "sd" + std::to_string(i);
      r[i].ReadSectors = 1000 * (round + 1);
      r[i].ReadRequests = 10 * (round + 1);
      r[i].MsecTotal = 100 * (round + 1);
      r[i].TS = 1700000000000 + 1000 * round;
      r[i].Mono = r[i].TS;  // rates are taken over the monotonic times
    }
    h.Push(r);
  }
  // The selection is copied by value before the loop: the copy outlives the configuration snapshot
  // it came from, and the configuration lookup stays out of the timing.
  auto sel = agent::config::Config()->Collector.DiskStats.DeviceName;
  for (auto _ : state) benchmark::DoNotOptimize(h.Metrics(sel));
}
BENCHMARK(BM_IOStatsMetrics)->Arg(4)->Arg(32);

static void BM_NetMetrics(benchmark::State& state) {
  collectors::IfHistory h;
  std::vector<host::NetIf> r(static_cast<size_t>(state.range(0)));
  // The two rounds are 60000 ms apart, so each interface shows 1000000 bytes and 1000 packets in
  // 60 s, about 16667 bytes and 16.7 packets a second.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < r.size(); ++i) {
      r[i].Iface = "eth" + std::to_string(i);
      r[i].InBytes = 1000000 * (round + 1);
      r[i].InPackages = 1000 * (round + 1);
      r[i].TS = 1700000000000 + 60000 * round;
      r[i].Mono = r[i].TS;
    }
    h.Push(r);
  }
  for (auto _ : state) benchmark::DoNotOptimize(h.Metrics());
}
BENCHMARK(BM_NetMetrics)->Arg(4)->Arg(32);

// Written out in place of BENCHMARK_MAIN so that the log level is set before the first benchmark
// runs.
int main(int argc, char** argv) {
  // Collector errors (a CPU that did not move between back-to-back reads) are not what is measured.
  logging::SetLogLevel("ERROR");
  // Initialize takes the benchmark library's own flags out of argc and argv, so it must come
  // before the run for filters and the like to apply.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
