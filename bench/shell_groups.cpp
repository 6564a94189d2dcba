// CPU cost of one pass of each command-based collector group: user + system time of this process
// and of the children it reaped (top, ss, ...), per pass.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/config/config.h"
#include "agent/collectors/agentself.h"
#include "agent/collectors/hoststats.h"
#include "agent/collectors/process.h"
#include "agent/host/cmdrun.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

// RUSAGE_CHILDREN counts a child only after it has been waited for, so a command still running
// when the pass returns is missing from that pass. RUSAGE_SELF covers all threads of this process,
// including background ones. A time of 1 s and 250000 us becomes 1250 ms.
double cpuMillis() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(kids.ru_utime) + ms(kids.ru_stime);
}

// CPU time is taken as a difference around each pass, so the library's own work between iterations
// stays out of it. kAvgIterations divides the totals by the iteration count: 125 ms over 10 passes
// is reported as 12.5.
void runPasses(benchmark::State& state, const std::function<size_t()>& pass) {
  double cpu = 0;
  size_t samples = 0;
  for (auto _ : state) {
    double before = cpuMillis();
    samples += pass();
    cpu += cpuMillis() - before;
  }
  state.counters["cpu_ms_per_pass"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["samples_per_pass"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kAvgIterations);
}

void Group1_PortsAndProcesses_EmptyLists(benchmark::State& state) {
  // The port and process lists outlive a single benchmark, so they are emptied explicitly instead
  // of relying on what ran before.
  collectors::SetPorts({});
  collectors::SetProcessTask({});
  runPasses(state, [] { return collectors::PortMetrics().size() + collectors::ProcessMetricsSafe().size(); });
}

void Group1_PortsAndProcesses_TwoPortsOneName(benchmark::State& state) {
  collectors::SetPorts({22, 2181});
  collectors::SetProcessTask({"sshd"});
  runPasses(state, [] { return collectors::PortMetrics().size() + collectors::ProcessMetricsSafe().size(); });
  // Put back to empty so that later benchmarks in the same process do not inherit these lists.
  collectors::SetPorts({});
  collectors::SetProcessTask({});
}

void Group3_TopAndSockets(benchmark::State& state) {
  runPasses(state, [] { return collectors::Top().size() + collectors::SocketStatSummaryMetrics().size(); });
}

// The same readings taken the way a shell would: one sh per command line plus its pipeline stages.
void Group3_TopAndSockets_ShellPipelines(benchmark::State& state) {
  runPasses(state, [] {
    auto top = host::RunShell("top -bn1|head -20", 5s, 0);
    // Five separate shells, each with its own ls and wc, so the cost of starting processes is
    // counted five times.
    for (int i = 0; i < 5; ++i) host::RunShell("ls -f /proc/1/fd/|wc -l", 5s, 0);
    // NR>1 skips the header line, and the array counts rows by their first column, the socket
    // state: three ESTAB rows and one LISTEN row print as "ESTAB 3" and "LISTEN 1".
    auto ss = host::RunShell("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'", 3s, 0);
    // The sum is compared first, so this gives a fixed 8 when either command printed something and
    // 0 otherwise. The samples_per_pass figure here is nominal, not a count.
    return top.out.size() + ss.out.size() > 0 ? 8 : 0;
  });
}

void Group9_AgentMetrics(benchmark::State& state) {
  runPasses(state, [] { return collectors::AgentMetrics().size(); });
}

void Group10_ProcessPercent(benchmark::State& state) {
  runPasses(state, [] { return collectors::ProcessPercent().size(); });
}

void Group13_FilledData(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from sharing, or removing, each
  // other's directory.
  std::string dir = "/tmp/bench-spool-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // Fifty files of 64 KiB make 3200 KiB, a little over 3 MiB. Each stream is a temporary that
  // closes at the end of its statement, so the data is written out before the first pass.
  for (int i = 0; i < 50; ++i) std::ofstream(dir + "/" + std::to_string(i) + ".data") << std::string(64 * 1024, 'x');
  config::UpdateConfig([&](config::GlobalConfig& g) { g.Resender.Datadir = dir; });
  runPasses(state, [] { return collectors::FilledDataMetrics().size(); });
  std::filesystem::remove_all(dir);
}

void Group13_FilledData_ShellDu(benchmark::State& state) {
  std::string dir = "/tmp/bench-spool-du-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 50; ++i) std::ofstream(dir + "/" + std::to_string(i) + ".data") << std::string(64 * 1024, 'x');
  runPasses(state, [&] {
    // du -b reports bytes, and awk cuts the result to whole MiB: the files alone are 3276800
    // bytes, or 3.125 MiB, which prints as 3.
    auto r = host::RunShell("du -b " + dir + " | awk '{print int($1/1024/1024)}'", 3s, 0);
    return r.out.empty() ? 0 : 1;
  });
  std::filesystem::remove_all(dir);
}

void Group15_OpenFileNum(benchmark::State& state) {
  runPasses(state, [] { return collectors::OpenFileNum().size(); });
}

// Samplers: the per-process sampler waits one second per measured process by design.
void Sampler_UpdateProcessStat(benchmark::State& state) {
  // The sampler's result is not counted, so the 1 only marks a completed pass.
  runPasses(state, [] {
    collectors::UpdateProcessStat();
    return 1;
  });
}

}  // namespace

// Wall time decides how many iterations run, because much of a pass can be spent in child
// processes or waiting, which the CPU time of this thread would miss.
BENCHMARK(Group1_PortsAndProcesses_EmptyLists)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Group1_PortsAndProcesses_TwoPortsOneName)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same fixed count as the shell variant below, so both averages rest on ten passes.
BENCHMARK(Group3_TopAndSockets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Group3_TopAndSockets_ShellPipelines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Group9_AgentMetrics)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Group10_ProcessPercent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Group13_FilledData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Group13_FilledData_ShellDu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Group15_OpenFileNum)->Unit(benchmark::kMillisecond)->UseRealTime();
// Two passes only, because each one can wait for seconds.
BENCHMARK(Sampler_UpdateProcessStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
