// Any bytes as the host-wide kernel files the samplers read: /proc/stat, /proc/meminfo,
// /proc/loadavg, /proc/mounts, /proc/diskstats, /proc/net/dev.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/toolkits/sys/diskstats.h"
#include "agent/toolkits/sys/meminfo.h"
#include "agent/toolkits/sys/mounts.h"
#include "agent/toolkits/sys/netdev.h"
#include "agent/toolkits/sys/procstat.h"
#include "log/logger.h"

namespace {

// The interface reader takes a path only: the input is handed over through an in-memory file.
int gNetDevFd = -1;

void netDev(std::string_view text) {
  if (gNetDevFd < 0) return;
  if (::ftruncate(gNetDevFd, 0) != 0) return;
  if (::pwrite(gNetDevFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
  std::string path = "/proc/self/fd/" + std::to_string(gNetDevFd);
  std::vector<agent::sys::NetIf> out;
  (void)agent::sys::NetIfs({}, out, path.c_str(), "/nonexistent");
  (void)agent::sys::NetIfs({"eth", "lo"}, out, path.c_str(), "/nonexistent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  gNetDevFd = ::memfd_create("netdev", MFD_CLOEXEC);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sys = agent::sys;

  sys::ProcStat ps;
  sys::ParseProcStat(text, ps);
  (void)ps.Find("cpu");
  (void)ps.Find("cpu0");

  (void)sys::ParseMemInfo(text);
  sys::Loadavg load;
  (void)sys::ParseLoadAvg(text, load);

  agent::config::FileSysConfig sel;
  sel.present = true;
  sel.FileSystem.Blacklist = {"tmpfs", "overlay"};
  sel.MountPoint.Blacklist = {"^/proc", "^/sys"};
  (void)sys::ParseMounts(text, sel);

  std::vector<sys::DiskStats> disks;
  for (const char* release : {"4.14.0", "5.4.0-150-generic", "6.1.0-18-amd64"}) {
    (void)sys::ParseDiskStats(text, 1700000000000, release, disks);
  }
  sys::KernelVersion kv;
  (void)sys::GeneKernelVersion(std::string(text.substr(0, 64)), kv);

  netDev(text);
  return 0;
}
