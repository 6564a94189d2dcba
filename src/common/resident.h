// Giving back the resident pages of code and read-only data that the process no longer runs.
#pragma once

#include <cstddef>

namespace common {

// Takes the pages of the read-only segments (code, constants) of the program and of every library it
// has loaded out of the process's page tables, and marks them for page-by-page faulting (no
// fault-around). The pages stay in the page cache: a page used again is mapped back by a minor
// fault, so what stays resident afterwards is the code the process actually runs. Writable segments,
// the relocated read-only data in them included, are never touched, nor is an object whose code the
// loader had to write (text relocations). Returns the bytes of the segments given back (mapped
// size, not the resident part).
size_t DropCleanFilePages();

}  // namespace common
