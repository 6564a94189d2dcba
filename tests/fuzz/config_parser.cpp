// Any bytes as the configuration file's text: parsing returns a record or an error text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/logger.h"
#include "agent/config/config.h"

// Log calls are dropped: the parsers' log lines are not under test and would fill the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  agent::config::GlobalConfig cfg;
  std::string err = agent::config::ParseConfig(text, cfg);
  // A record that parsed must parse the same way again (no hidden state between calls).
  if (err.empty()) {
    agent::config::GlobalConfig again;
    if (!agent::config::ParseConfig(text, again).empty()) __builtin_trap();
  }
  return 0;
}
