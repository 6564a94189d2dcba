// Any bytes as the host-wide kernel files the samplers read: /proc/stat, /proc/meminfo,
// /proc/loadavg, /proc/mounts, /proc/diskstats, /proc/net/dev.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/diskstats.h"
#include "agent/host/meminfo.h"
#include "agent/host/mounts.h"
#include "agent/host/netdev.h"
#include "agent/host/procstat.h"
#include "log/logger.h"

namespace {

// The interface reader takes a path only: the input is handed over through an in-memory file.
int gNetDevFd = -1;

// Each input replaces the file's whole content: truncating first drops the tail a longer earlier
// input would leave, and writing at offset 0 keeps the descriptor's own position out of play.
// Opening the /proc/self/fd path gives the reader its own file position, so both NetIfs calls read
// from the start. When a step fails, the input just skips this reader.
void netDev(std::string_view text) {
  if (gNetDevFd < 0) return;
  if (::ftruncate(gNetDevFd, 0) != 0) return;
  if (::pwrite(gNetDevFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
  std::string path = "/proc/self/fd/" + std::to_string(gNetDevFd);
  std::vector<agent::host::NetIf> out;
  (void)agent::host::NetIfs({}, out, path.c_str(), "/nonexistent");
  (void)agent::host::NetIfs({"eth", "lo"}, out, path.c_str(), "/nonexistent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  // On failure this stores -1, which makes netDev return at once while the other parsers still
  // run.
  gNetDevFd = ::memfd_create("netdev", MFD_CLOEXEC);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace host = agent::host;

  host::ProcStat ps;
  host::ParseProcStat(text, ps);
  (void)ps.Find("cpu");
  (void)ps.Find("cpu0");

  (void)host::ParseMemInfo(text);
  host::Loadavg load;
  (void)host::ParseLoadAvg(text, load);

  host::MountSelection sel;
  sel.Type.Black = {"tmpfs", "overlay"};
  sel.Point.Black = {"^/proc", "^/sys"};
  (void)host::ParseMounts(text, sel);

  std::vector<host::DiskStats> disks;
  // The same text is read under three releases, so the fuzzer does not depend on the kernel it
  // runs on; disks is not reset between passes.
  for (const char* release : {"4.14.0", "5.4.0-150-generic", "6.1.0-18-amd64"}) {
    (void)host::ParseDiskStats(text, 1700000000000, release, disks);
  }
  // At most the first 64 bytes serve as the release string; substr clamps the length, so a shorter
  // or empty input is passed whole.
  host::KernelVersion kv;
  (void)host::GeneKernelVersion(std::string(text.substr(0, 64)), kv);

  netDev(text);
  return 0;
}
