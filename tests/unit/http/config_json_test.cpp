#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/http/config_json.h"

// A list the file writes as [] is shown as []; one it leaves out, or writes as null, as null.
TEST(ConfigJson, EmptyListsAsWritten) {
  struct Case {
    const char* file;
    const char* shown;  // the collector section as shown
  } cases[] = {
      {R"({"collector":{"ifaceprefix":[],"filesys":{"fileSystem":{"whitelist":[],"blacklist":["tmpfs"]}}}})",
       R"({"ifaceprefix":[],"diskstats":null,"filesys":{"fileSystem":{"whitelist":[],"blacklist":["tmpfs"]},"mountDevice":null,"mountPoint":null}})"},
      {R"({"collector":{"filesys":{"fileSystem":{"blacklist":null}}}})",
       R"({"ifaceprefix":null,"diskstats":null,"filesys":{"fileSystem":{"whitelist":null,"blacklist":null},"mountDevice":null,"mountPoint":null}})"},
      {R"({"collector":{"ifaceprefix":["eth"],"diskstats":{"deviceName":{"whitelist":["^sd"],"blacklist":[]}}}})",
       R"({"ifaceprefix":["eth"],"diskstats":{"deviceName":{"whitelist":["^sd"],"blacklist":[]}},"filesys":null})"},
  };
  for (const auto& c : cases) {
    agent::config::GlobalConfig g;
    ASSERT_EQ(agent::config::ParseConfig(c.file, g), "") << c.file;
    EXPECT_EQ(agent::http::ConfigJSON(g)["collector"].dump(), c.shown) << c.file;
  }
}
