// gRPC sizes its internals by the host's CPU count: one event-engine thread per CPU (up to 32),
// timer and completion-queue shards, executor limits. On a 64-CPU server that alone would keep 32
// idle threads in every agent, for a handful of calls a minute. The agent links gRPC statically and
// wraps its CPU count (-Wl,--wrap=gpr_cpu_num_cores), so gRPC sizes itself as on a two-CPU host.
// Built outside the module libraries: gRPC's archives come later on the link line, so the wrapper
// must be an object the linker always takes.
#include <algorithm>

extern "C" unsigned __real_gpr_cpu_num_cores(void);

extern "C" unsigned __wrap_gpr_cpu_num_cores(void) {
  constexpr unsigned kGrpcCpus = 2;
  return std::min(__real_gpr_cpu_num_cores(), kGrpcCpus);
}
