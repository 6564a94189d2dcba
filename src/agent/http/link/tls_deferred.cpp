// The HTTP library is built with TLS support, and initialises the TLS library as soon as it is
// loaded: error strings, configuration, algorithm tables; about 1.7 MiB that would stay resident in
// every agent, while TLS is used only by an https script download, if ever.
//
// This definition comes first in the symbol search, so the library's load-time call lands here and
// is skipped: the executable's own constructors run after every library's, and calls made before
// them are the load-time ones. Every later call goes on to the TLS library's own function, and
// opening a TLS connection initialises the library by itself, so an https download works as before.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>

struct ossl_init_settings_st;

namespace {

std::atomic<bool> gProgramStarted{false};

__attribute__((constructor)) void programStarted() { gProgramStarted.store(true); }

}  // namespace

extern "C" int OPENSSL_init_ssl(uint64_t opts, const ossl_init_settings_st* settings) {
  if (!gProgramStarted.load()) return 1;  // the load-time call: nothing to do yet
  using Init = int (*)(uint64_t, const ossl_init_settings_st*);
  static const auto real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "OPENSSL_init_ssl"));
  return real != nullptr ? real(opts, settings) : 0;
}
