// The agent's entry: command line, start order, stop.
#include <cstdio>

#include "agent/config/config.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("%s\n", AGENT_VERSION);
  return 0;
}
