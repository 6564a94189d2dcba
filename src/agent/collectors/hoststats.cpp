/*
 * Turns socket state counts, the top processes and the system's open-file figures into samples.
 * Each collector gets its raw data from a host helper, and when a required reading fails it logs
 * at ERROR and returns an empty list, which CollectOnce then reports as a failure. No state is
 * kept between calls.
 */
#include "agent/collectors/hoststats.h"

#include <algorithm>

#include "agent/host/shell.h"
#include "common/file.h"
#include "common/numbers.h"
#include "log/logger.h"

namespace agent::collectors {

namespace {
// A missing word reads as the empty text, which is no number.
std::string_view word(const std::vector<std::string>& words, size_t i) {
  // The view points into the vector's string, so it is valid only while the vector lives
  // unchanged.
  if (i < words.size()) return words[i];
  return {};
}
// An empty list counts as a syntax error, so words[0] is never read from an empty vector.
common::NumErr firstWordAsFloat(const std::vector<std::string>& words, double& v) {
  return words.empty() ? common::NumErr::Syntax : common::ParseFloat(words[0], v);
}
std::string floatErrText(const std::vector<std::string>& words, size_t i, common::NumErr e) {
  return common::NumErrText("strconv.ParseFloat", word(words, i), e);
}
}  // namespace

sample::MetricList SocketStatSummaryMetrics() {
  host::SocketSummary s;
  auto st = host::SocketStatSummary(s);
  if (!st.ok()) {
    logging::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", st.message());
    return {};
  }
  return {sample::GaugeValue("sys.host.tcp.establish.count", s["ESTAB"]),
          sample::GaugeValue("sys.host.tcp.timewait.count", s["TIME-WAIT"]),
          sample::GaugeValue("sys.host.tcp.closewait.count", s["CLOSE-WAIT"])};
}

sample::MetricList Top() {
  std::vector<host::TopUsage> rows;
  auto st = host::Top(rows);
  if (!st.ok()) {
    logging::ERROR("[funcs][Top] get top5 info failed:", st.message());
    return {};
  }
  sample::MetricList out;
  for (const auto& r : rows) {
    // The list holds one string that already joins three pairs, such as
    // pid=42,process=web,user=root; the three samples of a row share it.
    std::vector<std::string> tags{fmt::sprintf("pid=%d,process=%s,user=%s", r.Pid, r.Process, r.User)};
    out.push_back(sample::GaugeValue("sys.host.topprocess.cpu.usage", r.Cpu, tags));
    out.push_back(sample::GaugeValue("sys.host.topprocess.memory.usage", r.Mem, tags));
    out.push_back(sample::GaugeValue("sys.host.topprocess.open.file", r.File, tags));
  }
  return out;
}

// This overload has the signature a Collector needs; the other takes the paths as arguments.
sample::MetricList OpenFileNum() {
  return OpenFileNum("/proc/sys/fs/file-nr", "/proc/sys/fs/file-max", "/etc/security/limits.conf");
}

sample::MetricList OpenFileNum(const std::string& fileNr, const std::string& fileMax, const std::string& limitsConf) {
  auto nr = host::getSysOpenFileStat(fileNr, 0);
  if (!nr.err.ok()) {
    logging::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s", nr.err.message());
    return {};
  }
  double used = 0;
  if (auto ne = firstWordAsFloat(nr.words, used); ne != common::NumErr::None) {
    logging::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s", floatErrText(nr.words, 0, ne));
    return {};
  }

  auto mx = host::getSysOpenFileStat(fileMax, 0);
  if (!mx.err.ok()) {
    logging::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s", mx.err.message());
    return {};
  }
  double global = 0;
  if (auto ne = firstWordAsFloat(mx.words, global); ne != common::NumErr::None) {
    logging::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s", floatErrText(mx.words, 0, ne));
    return {};
  }

  // Starting at the system-wide limit means that every path which finds no local limit leaves the
  // minimum below at global.
  double local = global;
  auto lim = host::getSysOpenFileStat(limitsConf, 1);
  // Tested before err, so a file without an active line is not logged as a read failure.
  if (lim.limitUnable) {
    // No active line: file-max is the limit.
  } else if (!lim.err.ok()) {
    // The file only lowers the limit: without it (many images have no PAM limits) the system's
    // figures still stand. A file that is there but unreadable is said, and passed over too.
    if (common::IsExist(limitsConf))
      logging::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s", lim.err.message());
  } else {
    // The fourth word is the value in a limits.conf line of domain, type, item and value. A value
    // that does not parse drops the whole pass, unlike a missing file.
    if (auto ne = common::ParseFloat(lim.words[3], local); ne != common::NumErr::None) {
      logging::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s", floatErrText(lim.words, 3, ne));
      return {};
    }
  }
  // The local limit can only lower the figure: with 100000 global, a local 65536 gives 65536 and a
  // local 200000 gives 100000. The used share is the plain ratio, so 2048 used of 65536 is
  // 0.03125.
  double max = std::min(global, local);
  return {sample::GaugeValue("sys.host.open.file.used", used), sample::GaugeValue("sys.host.open.file.used.percent", used / max),
          sample::GaugeValue("sys.host.open.file.max", max)};
}

}  // namespace agent::collectors
