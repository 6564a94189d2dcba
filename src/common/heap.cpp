/*
 * Trims the heap only when glibc's free-byte count exceeds a limit; without mallinfo2 the count is
 * 0, so nothing happens.
 */
#include "common/heap.h"

#include <malloc.h>

namespace common {

size_t HeapFreeBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = ::mallinfo2();
  return mi.fordblks;
#else
  return 0;
#endif
}

bool TrimHeapAbove(size_t minFree) {
  if (HeapFreeBytes() <= minFree) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace common
