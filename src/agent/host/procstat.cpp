/*
 * Reads the kernel's CPU and scheduler counters into a ProcStat that can be reused between
 * readings. CurrentProcStat fills a per-thread buffer, ParseProcStat clears the target and feeds
 * it line by line to parseLine, which stores CPU lines through Put and plain counters directly.
 * Put keeps an index from CPU number to position in Cpus, which Find consults before falling back
 * to a scan.
 */
#include "agent/host/procstat.h"

#include "agent/host/text.h"
#include "common/numbers.h"
#include "log/logger.h"

namespace agent::host {

namespace {

// The CPU number of a name "cpuN" with N plain decimal digits, or -1.
int64_t cpuNumber(std::string_view name) {
  if (name.size() <= 3 || name.size() > 12 || name.substr(0, 3) != "cpu") return -1;
  std::string_view d = name.substr(3);
  // "cpu01" must not share the slot of "cpu1".
  if (d.size() > 1 && d[0] == '0') return -1;
  int64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  // The bound caps how far one odd name can make slot grow the index.
  return n < (1 << 20) ? n : -1;
}

thread_local std::string tStatBuf;

}  // namespace

// Null means the name has no slot, while a slot holding -1 means no entry is stored. The pointer
// is valid only until byNum_ is next resized.
int32_t* ProcStat::slot(std::string_view name, bool grow) {
  if (name == "cpu") return &aggregate_;
  int64_t n = cpuNumber(name);
  if (n < 0) return nullptr;
  if (static_cast<size_t>(n) >= byNum_.size()) {
    if (!grow) return nullptr;
    byNum_.resize(static_cast<size_t>(n) + 1, -1);
  }
  return &byNum_[static_cast<size_t>(n)];
}

const CpuUsage* ProcStat::Find(std::string_view name) const {
  // The cast is sound because the lookup passes grow as false, so nothing is modified.
  return const_cast<ProcStat*>(this)->Find(name);
}

CpuUsage* ProcStat::Find(std::string_view name) {
  if (int32_t* s = slot(name, false)) return *s >= 0 ? &Cpus[static_cast<size_t>(*s)].second : nullptr;
  // Put gives such names a slot, so a missing slot already proves absence; only names outside the
  // index, such as "cpu01", need the scan.
  if (name == "cpu" || cpuNumber(name) >= 0) return nullptr;
  for (auto& e : Cpus)
    if (e.first == name) return &e.second;
  return nullptr;
}

void ProcStat::Put(std::string_view name, const CpuUsage& u) {
  if (CpuUsage* existing = Find(name)) {
    *existing = u;
    return;
  }
  // Taken before the append, when the size equals the new entry's position: with "cpu" and "cpu0"
  // stored, "cpu1" gets 2.
  if (int32_t* s = slot(name, true)) *s = static_cast<int32_t>(Cpus.size());
  Cpus.emplace_back(std::string(name), u);
}

void ProcStat::Clear() {
  Cpus.clear();
  // Keeps the length, so the next reading needs no regrowth, and a CPU that has gone is not found.
  byNum_.assign(byNum_.size(), -1);
  aggregate_ = -1;
  Ctxt = Processes = ProcsRunning = ProcsBlocked = 0;
}

CpuUsage parseCpuFields(const std::vector<std::string_view>& words) {
  CpuUsage u;
  uint64_t* fields[] = {&u.User, &u.Nice, &u.System, &u.Idle, &u.Iowait,
                        &u.Irq,  &u.SoftIrq, &u.Steal, &u.Guest};
  // For "cpu 10 0 5 80 0 0 0 0 4 0" Total is 95: the guest value 4 is stored but not added.
  for (size_t i = 1; i < words.size(); ++i) {
    uint64_t v;
    common::NumErr e = common::ParseUint64(words[i], v);
    if (e != common::NumErr::None) {
      logging::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", common::NumErrText(words[i], e));
      continue;
    }
    // Guest time is part of user time and guest_nice part of nice: counted once.
    if (i != 9 && i != 10) u.Total += v;
    if (i <= 9) *fields[i - 1] = v;
  }
  return u;
}

void parseLine(std::string_view line, ProcStat& ps, std::vector<std::string_view>& words) {
  SplitFields(line, words);
  if (words.size() < 2) return;
  std::string_view first = words[0];
  if (first.substr(0, 3) == "cpu") {
    ps.Put(first, parseCpuFields(words));
    return;
  }
  uint64_t* target = nullptr;
  if (first == "ctxt") target = &ps.Ctxt;
  else if (first == "processes") target = &ps.Processes;
  else if (first == "procs_running") target = &ps.ProcsRunning;
  else if (first == "procs_blocked") target = &ps.ProcsBlocked;
  if (target) common::ParseUint64(words[1], *target);  // a bad number keeps what the conversion yields
}

void parseLine(std::string_view line, ProcStat& ps) {
  std::vector<std::string_view> words;
  parseLine(line, ps, words);
}

void ParseProcStat(std::string_view text, ProcStat& ps) {
  ps.Clear();
  thread_local std::vector<std::string_view> words;
  ForEachLine(text, [&](std::string_view line) { parseLine(line, ps, words); });
}

common::Status CurrentProcStat(ProcStat& ps, const char* path) {
  // On failure ps is untouched and still holds the previous reading.
  auto st = ReadProcFile(path, tStatBuf);
  if (!st.ok()) {
    logging::ERROR(std::string("[funcs][CurrentProcStat] read ") + path + " failed:", st.message());
    return st;
  }
  ParseProcStat(tStatBuf, ps);
  return {};
}

}  // namespace agent::host
