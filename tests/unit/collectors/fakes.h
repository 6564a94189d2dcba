// A process table laid out like /proc in a temporary directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testfx {

// FIXTURES_DIR is a macro the build has to define. It is joined as it stands, so it needs no
// trailing slash.
inline std::string fixture(const std::string& name) { return std::string(FIXTURES_DIR) + "/hostshell/" + name; }

// Owns a directory for as long as the object lives; paths taken from it go stale once the object
// is destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hostshell-XXXXXX";
    // mkdtemp fills in the six X characters, which is why the template is a writable array and not
    // a literal.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates missing parent directories first and truncates an existing file, so a test can replace a
// default such as pid_max by writing it again.
inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct FakeProcess {
  pid_t pid;
  std::vector<std::string> args;  // command line
  std::string name;               // Name of the status file
  int64_t startSecondsAfterBoot = 100;
  int residentPages = 256;
  int openFiles = 3;
};

// /proc look-alike: meminfo, stat (btime) and one directory per process.
class FakeProc {
 public:
  static constexpr int64_t kBootTime = 1700000000;
  static constexpr int64_t kMemTotalKb = 1024 * 1024;  // 1 GiB

  FakeProc() {
    writeFile(dir_ / "meminfo", "MemTotal:       " + std::to_string(kMemTotalKb) + " kB\nMemFree: 1 kB\n");
    writeFile(dir_ / "stat", "cpu  1 2 3 4\nbtime " + std::to_string(kBootTime) + "\nprocesses 10\n");
    writeFile(dir_ / "sys/kernel/pid_max", "32768\n");
  }
  const std::string& root() const { return dir_.path(); }

  // Each pid may be added once per table: with open files, a second add throws when it creates
  // links that already exist.
  void add(const FakeProcess& p) {
    std::string d = dir_ / std::to_string(p.pid);
    std::string cmdline;
    // Every argument ends in a NUL. Appending the literal "\0" would add nothing, hence the
    // one-character string.
    for (auto& a : p.args) cmdline += a + std::string(1, '\0');
    writeFile(d + "/cmdline", cmdline);
    writeFile(d + "/status", "Name:\t" + p.name + "\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t" +
                                 std::to_string(p.pid) + "\n");
    long ticks = sysconf(_SC_CLK_TCK);
    // The start time is field 22 and counts clock ticks since boot, so seconds are multiplied by
    // the system's tick rate.
    writeFile(d + "/stat", std::to_string(p.pid) + " (" + p.name + ") S 1 1 1 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 1 0 " +
                               std::to_string(p.startSecondsAfterBoot * ticks) + " 1000000 " +
                               std::to_string(p.residentPages) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
    writeFile(d + "/statm", "1000 " + std::to_string(p.residentPages) + " 100 10 0 200 0\n");
    std::filesystem::create_directories(d + "/fd");
    for (int i = 0; i < p.openFiles; ++i)
      std::filesystem::create_symlink("/dev/null", d + "/fd/" + std::to_string(i));
    std::filesystem::create_directories(d + "/task/" + std::to_string(p.pid));
  }
  // Replaces the whole process table.
  void set(const std::vector<FakeProcess>& ps) {
    // Only names starting with a digit are removed, so meminfo, stat and sys survive.
    for (auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])))
        std::filesystem::remove_all(e.path());
    for (auto& p : ps) add(p);
  }
  std::string pidDir(pid_t pid) const { return dir_ / std::to_string(pid); }

 private:
  TempDir dir_;
};

}  // namespace testfx
