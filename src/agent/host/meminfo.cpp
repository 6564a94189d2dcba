/*
 * Extracts memory amounts and load averages from the text of two proc files. MemInfo and LoadAvg
 * each read their file into the same per-thread buffer and parse it before returning; results hold
 * plain numbers, so the next reading may overwrite it. A failed read leaves the caller's output as
 * it was.
 */
#include "agent/host/meminfo.h"

#include <string>
#include <vector>

#include "agent/host/text.h"
#include "common/numbers.h"

namespace agent::host {

namespace {

// The accepted keys and where each goes.
uint64_t* wantField(Mem& m, std::string_view key) {
  if (key == "Buffers:") return &m.Buffers;
  if (key == "Cached:") return &m.Cached;
  if (key == "MemTotal:") return &m.MemTotal;
  if (key == "MemFree:") return &m.MemFree;
  if (key == "MemAvailable:") return &m.MemAvailable;
  if (key == "SwapTotal:") return &m.SwapTotal;
  if (key == "SwapFree:") return &m.SwapFree;
  return nullptr;
}

thread_local std::string tBuf;

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  std::vector<std::string_view> words;
  ForEachLine(text, [&](std::string_view line) {
    SplitFields(line, words);
    // "MemTotal: 16384 kB" has three words; a line without a unit has two and is passed over.
    if (words.size() != 3) return;
    uint64_t* f = wantField(m, words[0]);
    if (!f) return;
    uint64_t v;
    // Parsed into a local first, so a bad number leaves the field unchanged.
    if (common::ParseUint64(words[1], v) != common::NumErr::None) return;
    *f = v;
  });
  // Computed after the loop, once both operands are in: 2048 total and 512 free give 1536.
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  return m;
}

common::Status MemInfo(Mem& out, const char* path) {
  auto st = ReadProcFile(path, tBuf);
  if (!st.ok()) return st;
  out = ParseMemInfo(tBuf);
  return {};
}

common::Status ParseLoadAvg(std::string_view text, Loadavg& out) {
  std::vector<std::string_view> words;
  SplitFields(TrimSpace(text), words);
  if (words.size() < 3)
    return common::Status::Error("loadavg has " + std::to_string(words.size()) + " fields, want at least 3");
  double* dst[] = {&out.Avg1min, &out.Avg5min, &out.Avg15min};
  // Collects the values so that an error in the third can't leave out half updated.
  Loadavg l;
  double* tmp[] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (int i = 0; i < 3; ++i) {
    common::NumErr e = common::ParseDecimal(words[i], *tmp[i]);
    if (e != common::NumErr::None) return common::Status::Error(common::NumErrText(words[i], e));
  }
  for (int i = 0; i < 3; ++i) *dst[i] = *tmp[i];
  return {};
}

common::Status LoadAvg(Loadavg& out, const char* path) {
  auto st = ReadProcFile(path, tBuf);
  if (!st.ok()) return st;
  return ParseLoadAvg(tBuf, out);
}

}  // namespace agent::host
