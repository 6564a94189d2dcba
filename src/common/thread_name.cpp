/*
 * Cuts a thread's name to 15 bytes plus terminator, because pthread_setname_np refuses longer
 * ones.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace common {

void SetThreadName(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace common
