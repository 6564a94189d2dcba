// Random whole numbers for pauses, start offsets, job numbers and the choice among equal peers. One
// process-wide source behind one function, safe for concurrent use. Like the clock, the source can
// be replaced: a test that fixes the draws can assert every pause exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace common {

// Uniform from 0 to n - 1; 0 when n < 1.
int64_t RandInt(int64_t n);

// Where RandInt draws from: called with n >= 1, returns a number from 0 to n - 1 (a value outside is
// brought into that range). Empty restores the process generator.
using RandomSource = std::function<int64_t(int64_t n)>;
void SetRandomSource(RandomSource source);

// A random (version 4) UUID in its lowercase text form, 36 characters, from the kernel's random
// source: not the replaceable source above, since an id must not repeat across agents or starts.
std::string RandomUuid();

}  // namespace common
