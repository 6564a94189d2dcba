// Any bytes as one spool line. A line that decodes must survive a write and a read unchanged, since
// resending a spooled sample writes it back in the same form when delivery fails again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/sample/metric_json.h"
#include "log/logger.h"

// Log calls are dropped: the parsers' log lines are not under test and would fill the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  return 0;
}

namespace {

void roundTrip(std::string_view line) {
  agent::sample::MetricValue m;
  if (!agent::sample::DecodeMetricLine(line, &m).ok()) return;
  std::string once = agent::sample::EncodeMetricLine(m);
  if (once.empty()) return;  // a value that is not finite is not written
  agent::sample::MetricValue back;
  if (!agent::sample::DecodeMetricLine(once, &back).ok()) __builtin_trap();
  if (agent::sample::EncodeMetricLine(back) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  roundTrip(line);
  return 0;
}
