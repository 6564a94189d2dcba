/*
 * Turns the kernel's disk statistics text into DiskStats records, taking a line only if its word
 * count fits the running kernel's version. ListDiskStats takes the times and reads the file, then
 * ParseDiskStats parses the release once into a Gate and puts each candidate line through it.
 * Refused lines raise a global counter, and a mutex-guarded map shared by all threads keeps them
 * from flooding the log.
 */
#include "agent/host/diskstats.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "agent/host/text.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/numbers.h"
#include "log/logger.h"

namespace agent::host {

// Raised only for lines refused while parsing a table; CheckKernelRelease logs a mismatch but does
// not count it. Relaxed order is enough, as no other data depends on it.
std::atomic<int64_t> KernelFormatMismatchNum{0};

namespace {
// Kept per thread so that repeated readings reuse its memory; the next reading on the same thread
// overwrites it.
thread_local std::string tBuf;

// Devices whose lines did not match the kernel's format, with the word count last logged for each:
// a mismatch is logged once per device and format, not once a second.
std::mutex gMismatchMu;
std::unordered_map<std::string, size_t> gMismatchLogged;  // guarded by gMismatchMu

void formatMismatch(const KernelVersion& v, size_t n, std::string_view device) {
  KernelFormatMismatchNum.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(gMismatchMu);
  // Bounded whatever the file holds: past the cap every device is logged once more.
  if (gMismatchLogged.size() >= 4096 && !gMismatchLogged.count(std::string(device))) gMismatchLogged.clear();
  auto [it, inserted] = gMismatchLogged.try_emplace(std::string(device), n);
  // Silent only while the word count stays the same: a device logged at 20 words is logged again
  // if its line changes to 18.
  if (!inserted && it->second == n) return;
  it->second = n;
  logging::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d, device: %s "
      "(logged once per device and line format)",
      v.String(), n, device);
}

// Forgets a device whose line fits again, so a later mismatch is logged anew. The empty check
// spares the usual case a string copy and a lookup.
void formatMatch(std::string_view device) {
  std::lock_guard lk(gMismatchMu);
  if (gMismatchLogged.empty()) return;
  auto it = gMismatchLogged.find(std::string(device));
  if (it != gMismatchLogged.end()) gMismatchLogged.erase(it);
}

// The release parsed once per reading; a failed split is logged per line like a fresh parse.
struct Gate {
  KernelVersion v;
  common::Status st;
  bool splitFailed = false;
  // Points at the caller's string, which must outlive the Gate.
  const std::string* release = nullptr;

  explicit Gate(const std::string& rel) : release(&rel) {
    st = GeneKernelVersion(rel, v);
    // Recognised by the message text, so this prefix must stay equal to the one GeneKernelVersion
    // writes when the release has no dot.
    splitFailed = !st.ok() && st.message().rfind("InValid kernel version", 0) == 0;
  }
  bool Accept(size_t n) const {
    if (!releaseOk()) return false;
    return v.Compare(n);
  }
  // The same for a line of `device`: a mismatch is counted every time, logged once per format.
  bool Accept(size_t n, std::string_view device) const {
    if (!releaseOk()) return false;
    if (!v.Matches(n)) {
      formatMismatch(v, n, device);
      return false;
    }
    formatMatch(device);
    return true;
  }

 private:
  bool releaseOk() const {
    if (st.ok()) return true;
    if (splitFailed)
      logging::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n", *release);
    return false;
  }
};
}  // namespace

// The ranges meet without overlap: 14 words below 4.18, 18 words from 4.18 up to 5.4, 20 words
// from 5.5 on. A 5.4 kernel thus refuses a 20-word line, and any other word count fits no version.
bool KernelVersion::Matches(size_t n) const {
  if (n == 14) return Major < 4 || (Major == 4 && Minor < 18);
  if (n == 18) return (Major == 4 && Minor >= 18) || (Major == 5 && Minor < 5);
  if (n == 20) return Major > 5 || (Major == 5 && Minor >= 5);
  return false;
}

bool KernelVersion::Compare(size_t n) const {
  bool ok = Matches(n);
  if (!ok)
    logging::ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d",
                    String(), n);
  return ok;
}

std::string KernelVersion::String() const { return fmt::format("{}.{}", Major, Minor); }

common::Status GeneKernelVersion(const std::string& release, KernelVersion& out) {
  size_t dot = release.find('.');
  if (dot == std::string::npos)
    return common::Status::Error("InValid kernel version: " + release);
  std::string_view major(release.data(), dot);
  std::string_view rest(release.data() + dot + 1, release.size() - dot - 1);
  // Ends at the second dot or, if there is none, at the end of the release: "5.10.0" and "5.10"
  // both give minor 10.
  std::string_view minor = rest.substr(0, rest.find('.'));
  common::NumErr e = common::ParseInt64(major, out.Major);
  if (e != common::NumErr::None)
    return common::Status::Error(
        fmt::format("parse major version: {} failed, err: {}", release, common::NumErrText(major, e)));
  e = common::ParseInt64(minor, out.Minor);
  if (e != common::NumErr::None)
    return common::Status::Error(
        fmt::format("parse minor version: {} failed, err: {}", release, common::NumErrText(minor, e)));
  return {};
}

bool CheckKernelRelease(size_t n, const std::string& release) { return Gate(release).Accept(n); }

common::Status ParseDiskStats(std::string_view text, int64_t tsMillis, const std::string& release,
                              std::vector<DiskStats>& out) {
  Gate gate(release);
  thread_local std::vector<std::string_view> w;
  size_t count = 0;
  common::Status err;
  ForEachLine(text, [&](std::string_view line) {
    if (!err.ok()) return;
    SplitFields(line, w);
    // Devices whose first counter is zero are passed over before the version check, so they are
    // neither counted nor logged as mismatches.
    if (w.size() < 4 || w[3] == "0") return;
    if (!gate.Accept(w.size(), w[2])) return;
    // Records already in `out` are overwritten in place, which reuses their memory. `count` moves
    // on only after a whole line has parsed.
    if (count == out.size()) out.emplace_back();
    DiskStats& d = out[count];
    common::NumErr e = common::ParseInt64(w[0], d.Major);
    if (e != common::NumErr::None) {
      err = common::Status::Error(common::NumErrText(w[0], e));
      return;
    }
    e = common::ParseInt64(w[1], d.Minor);
    if (e != common::NumErr::None) {
      err = common::Status::Error(common::NumErrText(w[1], e));
      return;
    }
    d.Device.assign(w[2]);
    // The order must follow the columns, since the loop pairs entry i with word 3 + i.
    uint64_t* f[] = {&d.ReadRequests, &d.ReadMerged,  &d.ReadSectors,   &d.MsecRead,
                     &d.WriteRequests, &d.WriteMerged, &d.WriteSectors, &d.MsecWrite,
                     &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    // Reads words 3 to 13, which exist because the gate lets through 14 words at least; words
    // beyond those are ignored.
    for (size_t i = 0; i < 11; ++i) {
      e = common::ParseUint64(w[3 + i], *f[i]);
      if (e != common::NumErr::None) {
        err = common::Status::Error(common::NumErrText(w[3 + i], e));
        return;
      }
    }
    d.TS = tsMillis;
    ++count;
  });
  if (!err.ok()) {
    // One unreadable number discards the whole reading, including lines already parsed.
    out.clear();
    return err;
  }
  // Cuts off what a longer earlier reading left behind: with 10 old records and 8 new ones, the
  // last 2 go.
  out.resize(count);
  return {};
}

common::Status ListDiskStats(std::vector<DiskStats>& out, const std::string& release, const char* path) {
  // Both clocks are read before the file, so all records of one reading share the same pair of
  // times.
  int64_t ts = common::DefaultClock().NowMillis();
  int64_t mono = common::DefaultClock().MonoMillis();
  if (!common::IsExist(path)) return common::Status::Error(fmt::format("{} not exists", path));
  auto st = ReadProcFile(path, tBuf);
  if (!st.ok()) return st;
  st = ParseDiskStats(tBuf, ts, release, out);
  // ParseDiskStats does not set Mono, and a reused record would otherwise keep the value of the
  // previous reading.
  for (auto& d : out) d.Mono = mono;
  return st;
}

}  // namespace agent::host
