#include "common/resident.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/file.h"

namespace {

// The resident KiB of the mapping that holds `p`, from the process's smaps.
long residentKb(const void* p) {
  auto addr = reinterpret_cast<uintptr_t>(p);
  auto smaps = common::ReadFile("/proc/self/smaps");
  if (!smaps) return -1;
  bool inside = false;
  for (const auto& line : common::SplitLines(*smaps)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= addr && addr < hi;
    } else if (inside && line.starts_with("Rss:")) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

// Data the loader relocates (a pointer in a position-independent program) and then makes read-only.
const char* const kRelocated[] = {"first", "second"};

int touchedCode(int x) { return x * 3 + 1; }

// The program's code leaves the page tables and comes back as it runs; what the loader wrote into
// read-only data keeps its value, and the program goes on running.
TEST(DropCleanFilePages, GivesBackCodeAndKeepsRelocatedData) {
  const void* code = reinterpret_cast<const void*>(&touchedCode);
  long before = residentKb(code);
  ASSERT_GT(before, 0);
  EXPECT_GT(common::DropCleanFilePages(), 0u);
  long after = residentKb(code);
  EXPECT_LT(after, before);
  EXPECT_EQ(touchedCode(4), 13);
  EXPECT_EQ(std::string(kRelocated[0]) + kRelocated[1], "firstsecond");
  // A second pass finds the same segments and the process still runs.
  EXPECT_GT(common::DropCleanFilePages(), 0u);
  EXPECT_EQ(common::ReadFile("/proc/self/status").has_value(), true);
}

}  // namespace
