// Giving memory freed after a burst back to the system.
#pragma once

#include <cstddef>

namespace common {

// Bytes malloc holds free (in all arenas), ready for reuse but resident until given back.
size_t HeapFreeBytes();
// When more than `minFree` bytes lie free in the heap, returns the free pages to the system
// (malloc_trim, which also releases free pages inside the heap, not only at its top). Returns true
// when it trimmed.
bool TrimHeapAbove(size_t minFree);

}  // namespace common
