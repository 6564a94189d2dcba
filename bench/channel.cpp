// The agent's own unary client: one call of a batch of a given size to a Python grpcio peer in a
// child process, so the process's CPU time is the client's alone (the caller and the net loop).
#include "agent/rpc/channel.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

struct PythonPeer {
  pid_t pid = -1;
  int port = 0;
  PythonPeer() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = std::string(SOURCE_DIR) + "/tests/support/grpc_peer.py";
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    if (!f || std::fscanf(f, "port %d", &port) != 1) std::abort();
    std::fclose(f);
  }
  ~PythonPeer() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

PythonPeer& peer() {
  static PythonPeer p;
  return p;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A batch in three pieces (as the delivery sends its header, samples and trailer).
void BM_ChannelCall(benchmark::State& state) {
  auto ch = agent::rpc::Channel::Create("127.0.0.1:" + std::to_string(peer().port));
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string body(size, 'x');
  const std::string_view all = body;
  std::string answer;
  int64_t failed = 0;
  ch->Call("/peer.Peer/Digest", {all}, std::chrono::system_clock::now() + std::chrono::seconds(10), answer);
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    auto st = ch->Call("/peer.Peer/Digest", {all.substr(0, 16), all.substr(16, size / 2), all.substr(16 + size / 2)},
                       std::chrono::system_clock::now() + std::chrono::seconds(10), answer);
    failed += !st.ok();
  }
  const double cpu = cpuSeconds() - cpu0;
  const double calls = static_cast<double>(state.iterations());
  state.counters["client_cpu_us/call"] = cpu * 1e6 / calls;
  state.counters["client_cpu_us/MiB"] = cpu * 1e6 / (calls * static_cast<double>(size) / (1 << 20));
  state.counters["failed"] = static_cast<double>(failed);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  state.counters["cpus"] = CPU_COUNT(&set);
}
BENCHMARK(BM_ChannelCall)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
