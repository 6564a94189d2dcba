// Temp directories and appends for the file-watch tests; waits come from support/eventually.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"

namespace klogtest {

class TempDir {
 public:
  // mkdtemp fills in the trailing X characters in place, so the template must be a writable
  // string.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klog-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates a missing file but not a missing directory; the stream closes on return.
inline void appendText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

}  // namespace klogtest
