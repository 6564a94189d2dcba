#include "common/resident.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace common {

namespace {

// Whether the loader had to write into the object's read-only segments to relocate it.
bool hasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int dropObject(dl_phdr_info* info, size_t, void* data) {
  auto& dropped = *static_cast<size_t*>(data);
  // The program itself comes first with an empty name; libraries carry their path. Objects the
  // kernel provides (the vDSO) have neither a path nor a file behind them.
  const char* name = info->dlpi_name;
  bool program = dropped == SIZE_MAX;
  if (program) dropped = 0;
  if (!program && (name == nullptr || name[0] != '/')) return 0;
  if (hasTextRelocations(info)) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    // Only whole pages of the segment: a page it shares with a writable neighbour stays.
    uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
    if (end <= start) continue;
    void* at = reinterpret_cast<void*>(start);
    // Fault-around would map up to 16 neighbouring pages back with every page touched.
    ::madvise(at, end - start, MADV_RANDOM);
    if (::madvise(at, end - start, MADV_DONTNEED) == 0) dropped += end - start;
  }
  return 0;
}

}  // namespace

size_t DropCleanFilePages() {
  // The loader's lock is held while the callback runs: no object is unloaded under it.
  size_t dropped = SIZE_MAX;
  ::dl_iterate_phdr(dropObject, &dropped);
  return dropped == SIZE_MAX ? 0 : dropped;
}

}  // namespace common
