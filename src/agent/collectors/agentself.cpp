/*
 * Reports the agent's own CPU and memory use, that of its update process, the reachability of a
 * configured URL, the size of the resend directory and the delivery retry counts. The collectors
 * keep no state of their own: they read the process, the configuration or the shared counters
 * afresh and return gauge samples. A reading that fails is logged or turned into a sample value,
 * so the caller still gets a list. The reachability check splits its URL first and sends nothing
 * when that fails.
 */
#include "agent/collectors/agentself.h"
#include "agent/rpc/transfer.h"

#include <httplib.h>
#include <unistd.h>

#include "agent/config/config.h"
#include "agent/collectors/process.h"
#include "common/numbers.h"
#include "agent/host/shell.h"
#include "common/file.h"
#include "log/logger.h"

namespace agent::collectors {

namespace {

struct ParsedUrl {
  std::string base;  // scheme://host[:port]
  std::string path;  // with its query, "/" at least
};

// Returns nothing unless the scheme is http or https in any letter case and the host part is not
// empty. The host ends at the first slash, question mark or hash, so a URL may go straight from
// host to query.
std::optional<ParsedUrl> splitUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  size_t hostStart = sep + 3;
  size_t pathStart = url.find_first_of("/?#", hostStart);
  std::string host = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  if (host.empty()) return std::nullopt;
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  if (size_t frag = path.find('#'); frag != std::string::npos) path.resize(frag);
  // A remainder of "?x=1#y" has lost its fragment by now and becomes "/?x=1"; a bare "#y" has
  // shrunk to nothing and becomes "/".
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return ParsedUrl{scheme + "://" + host, path};
}

}  // namespace

bool CheckAddr(const std::string& url) {
  auto u = splitUrl(url);
  if (!u) return false;
  httplib::Client cli(u->base);
  // The limits are set separately for connecting, reading and writing.
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(5, 0);
  cli.set_write_timeout(5, 0);
  // A redirect is itself an answer, so its target is not contacted.
  cli.set_follow_location(false);
  // The body is not needed: it is dropped as it arrives.
  auto res = cli.Get(u->path.c_str(), [](const char*, size_t) { return true; });
  // The result converts to true when a response arrived, whatever its status: a 404 or 500 counts
  // as reachable, while a refused connection or a timeout does not.
  return static_cast<bool>(res);
}

// Returns three samples without an update process and five with one. A failed CPU reading is
// logged, and the value that came with the error is still reported.
sample::MetricList AgentMetrics() {
  auto self = static_cast<int32_t>(::getpid());
  auto [cpu, cpuErr] = getProcessStat(self);
  if (!cpuErr.ok()) logging::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", cpuErr.message());
  double mem = static_cast<double>(GetMemUsage(self).first);

  auto [pidText, pidErr] = getPid();
  if (!pidErr.ok()) {
    // No update process (or more than one) is a state of the host, not a failed reading: the
    // companion is optional and its samples are simply left out.
    logging::RoutineErrors routine;
    logging::ERROR("[funcs][AgentMetrics] get agent update pid failed:", pidErr.message());
    return {sample::GaugeValue("sys.host.agent.alive", 1), sample::GaugeValue("sys.host.agent.cpu.usage", cpu),
            sample::GaugeValue("sys.host.agent.memory.used", mem)};
  }
  auto updPid = static_cast<int32_t>(common::ParseInt64OrZero(pidText));
  auto [updCpu, updErr] = getProcessStat(updPid);
  if (!updErr.ok()) logging::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", updErr.message());
  double updMem = static_cast<double>(GetMemUsage(updPid).first);
  return {sample::GaugeValue("sys.host.agent.alive", 1), sample::GaugeValue("sys.host.agent.cpu.usage", cpu),
          sample::GaugeValue("sys.host.agent.memory.used", mem), sample::GaugeValue("sys.host.agentupdate.cpu.usage", updCpu),
          sample::GaugeValue("sys.host.agentupdate.memory.used", updMem)};
}

// The value is inverted: 0 means the address answered, 1 means it did not. A URL that splitUrl
// rejects also gives 1.
sample::MetricList AgentAddrResolution() {
  bool ok = CheckAddr(agent::config::Config()->Plugin.Wget);
  return {sample::GaugeValue("sys.host.agent.addr.resolution", ok ? 0 : 1)};
}

sample::MetricList FilledDataMetrics() {
  const std::string dir = agent::config::Config()->Resender.Datadir;
  double value = 0;
  if (!dir.empty() && common::IsExist(dir)) {
    std::string err;
    // The division is done on integers and drops the fraction, so 1572864 bytes (1.5 MiB) are
    // reported as 1. An unset or absent directory, or a failed measurement, leaves the value at 0.
    if (auto bytes = host::DirApparentSize(dir, &err))
      value = static_cast<double>(*bytes / (1024 * 1024));
    else
      logging::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", err);
  }
  return {sample::GaugeValue("sys.host.filled.data.volume", value)};
}

sample::MetricList AgentRetry() {
  return {sample::GaugeValue("sys.host.agent.retry", static_cast<double>(agent::rpc::TransferRetryNum.load())),
          sample::GaugeValue("sys.host.agent.gray.retry", static_cast<double>(agent::rpc::TransferGrayRetryNum.load()))};
}

}  // namespace agent::collectors
