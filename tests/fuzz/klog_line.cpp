// Any bytes as one line of the system log the kernel-log watch follows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/klog/reader.h"
#include "agent/klog/rules.h"
#include "log/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto info = agent::klog::analysisKlogString(line);
  if (info) (void)agent::klog::errorKeywordMatch(info->message, agent::klog::KlogConfPointer().GetItems());
  return 0;
}
