// Helpers shared by the files of this module only.
#pragma once

#include <string>

namespace agent::config {

// Stores the path of the last load (store.cpp).
void setConfigFile(const std::string& path);

// Reads a whole file; on failure returns false with "open <path>: ..." or "read <path>: ...".
bool readWholeFile(const std::string& path, std::string& out, std::string& err);

// The address InitLocalIp chose last (empty when it never ran or found none).
std::string resolvedIp();

}  // namespace agent::config
