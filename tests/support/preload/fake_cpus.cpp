// Preloaded into a program under test (LD_PRELOAD) to make the host look larger than it is:
// sysconf(_SC_NPROCESSORS_*) and get_nprocs answer FAKE_CPUS (default 64).
#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>

namespace {
long fakeCpus() {
  const char* v = std::getenv("FAKE_CPUS");
  long n = v ? std::atol(v) : 0;
  return n > 0 ? n : 64;
}
}  // namespace

extern "C" long sysconf(int name) {
  if (name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) return fakeCpus();
  static auto real = reinterpret_cast<long (*)(int)>(dlsym(RTLD_NEXT, "sysconf"));
  return real ? real(name) : -1;
}

extern "C" int get_nprocs() noexcept { return static_cast<int>(fakeCpus()); }
extern "C" int get_nprocs_conf() noexcept { return static_cast<int>(fakeCpus()); }
