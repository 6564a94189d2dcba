/*
 * Turns the kernel's interface table into NetIf records with sums and link-use percentages. NetIfs
 * walks the text line by line, drops lines that fail its filters, then has ReadIfaceSpeed and
 * SetIfacePercent complete each record before it is stamped and stored.
 */
#include "agent/host/netdev.h"

#include "agent/host/text.h"
#include "common/clock.h"
#include "common/numbers.h"

namespace agent::host {

namespace {
// Two buffers, because the speed file is read while the name and counter words still point into
// tBuf.
thread_local std::string tBuf;
thread_local std::string tSpeedBuf;

// Products of counters wrap like the kernel's 64-bit counters instead of overflowing.
uint64_t wrapMul(uint64_t a, uint64_t b) { return a * b; }
}  // namespace

int64_t ReadIfaceSpeed(std::string_view iface, const std::string& speedDir) {
  std::string path;
  path.reserve(speedDir.size() + iface.size() + 8);
  path.append(speedDir).append("/").append(iface).append("/speed");
  if (!ReadProcFile(path, tSpeedBuf).ok()) return 0;
  int64_t v;
  if (common::ParseInt64(TrimSpace(tSpeedBuf), v) != common::NumErr::None || v < 0) return 0;
  return v;
}

void SetIfacePercent(NetIf& n, int64_t speedMbit) {
  if (speedMbit <= 0) {
    n.Speed = 0;
    n.InPercent = n.OutPercent = 0;
    return;
  }
  n.Speed = speedMbit;
  // Bits per second: at 1000 Mbit/s the capacity is 1e9, so 125000000 bytes (1e9 bits) give 100
  // percent. The counters are cumulative, so values far above 100 are normal.
  double capacity = static_cast<double>(wrapMul(static_cast<uint64_t>(speedMbit), 1000000));
  n.InPercent = 100 * static_cast<double>(wrapMul(n.InBytes, 8)) / capacity;
  n.OutPercent = static_cast<double>(wrapMul(n.OutBytes, 8)) * 100 / capacity;
}

common::Status NetIfs(const std::vector<std::string>& prefixes, std::vector<NetIf>& out,
                      const char* path, const std::string& speedDir) {
  auto st = ReadProcFile(path, tBuf);
  if (!st.ok()) return st;
  // Cleared only after a successful read: on failure the caller keeps its earlier records.
  out.clear();
  thread_local std::vector<std::string_view> w;
  ForEachLine(tBuf, [&](std::string_view line) {
    // The table's two heading lines hold no colon and drop out here.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (!prefixes.empty()) {
      bool match = false;
      for (const auto& p : prefixes)
        if (name.substr(0, p.size()) == p) {
          match = true;
          break;
        }
      if (!match) return;
    }
    // Splitting starts after the colon, so a counter printed directly against it is still a word
    // of its own.
    SplitFields(line.substr(colon + 1), w);
    if (w.size() != 16) return;
    if (w[1] == "0" && w[9] == "0") return;
    NetIf n;
    n.Iface.assign(name);
    // The order must follow the file's columns: words 0 to 7 are received, 8 to 15 sent.
    uint64_t* f[] = {&n.InBytes,     &n.InPackages,  &n.InErrors,   &n.InDropped,
                    &n.InFifoErrs,  &n.InFrameErrs, &n.InCompressed, &n.InMulticast,
                    &n.OutBytes,    &n.OutPackages, &n.OutErrors,  &n.OutDropped,
                    &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) common::ParseUint64(w[i], *f[i]);  // a bad word keeps what the conversion yields
    n.TotalBytes = n.InBytes + n.OutBytes;  // unsigned: wraps like the counters
    n.TotalPackages = n.InPackages + n.OutPackages;
    n.TotalErrors = n.InErrors + n.OutErrors;
    n.TotalDropped = n.InDropped + n.OutDropped;
    SetIfacePercent(n, ReadIfaceSpeed(name, speedDir));
    n.TS = common::DefaultClock().NowMillis();
    n.Mono = common::DefaultClock().MonoMillis();
    out.push_back(std::move(n));
  });
  return {};
}

}  // namespace agent::host
