// Names of the agent's threads, as `top -H`, `ps -L` and /proc/PID/task/TID/comm show them, so an
// operator can tell what each thread of the agent does.
#pragma once

namespace common {

// Names the calling thread; the kernel keeps the first 15 bytes.
void SetThreadName(const char* name);

}  // namespace common
