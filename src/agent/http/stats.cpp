/*
 * Builds the agent's own statistics as one JSON text, with process figures beside running counters
 * for connections, collectors, plugins, transfer and upload forwarding. The small getters wrap the
 * process readings and return an empty optional when a reading cannot be had. setStatsuntime calls
 * them, loads the counters that the other modules keep, and groups it all into named sections
 * under one root object. Nothing is reset by the atomic loads, so those counters carry on from one
 * call to the next.
 */
#include "agent/http/stats.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/delivery/spool.h"
#include "agent/collection/collection.h"
#include "agent/host/diskstats.h"
#include "agent/host/self.h"
#include "agent/rpc/pool.h"
#include "agent/rpc/transfer.h"
#include "agent/http/answer.h"
#include "agent/plugins/plugin.h"
#include "agent/policy/policy.h"
#include "common/file.h"
#include "common/timetext.h"

namespace agent::http {

using Json = nlohmann::json;

std::atomic<int64_t> ThirdPartFailedNum{0};
std::atomic<int64_t> ThirdPartGrayFailedNum{0};

namespace {

// Private to this source file, so it only makes callers of setStatsuntime take turns. The atomic
// counters are not held still by it: they can move while the page is being built, and figures
// loaded at different moments may differ slightly.
std::mutex statsLocker;
const char* kTail = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Appends the fixed tag set to a metric name: "telvar3.retry.request" becomes
// "telvar3.retry.request{module=agent,type=gauge,interface=Update,protocol=grpc}".
std::string key(const char* name) { return std::string(name) + kTail; }

}  // namespace

// The shift divides bytes by 1048576 and drops the fraction, so 52953088 bytes (50.5 MiB) are
// reported as 50.
std::optional<int64_t> GetMemUsage() {
  auto rss = agent::host::SelfRssBytes();
  if (!rss) return std::nullopt;
  return *rss >> 20;
}

std::optional<int64_t> GetCreateTime() { return agent::host::SelfStartTime(); }

// Boot time plus the start offset gives the start as wall time, and CPU time used since then is
// divided by the elapsed seconds. For example, 30 s of user and system time over 600 s gives 5.0.
// It is an average over the whole life, not the current load, and several busy threads can push it
// above 100.
std::optional<double> GetCPUPercent() {
  auto st = agent::host::ReadSelfStat();
  auto bt = agent::host::BootTime();
  if (!st || !bt) return std::nullopt;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  double elapsed = now.tv_sec + now.tv_nsec / 1e9 - (*bt + st->startSec);
  // The wall clock can be set back behind the computed start. Returning 0 then avoids a division
  // by zero or a negative percentage.
  if (elapsed <= 0) return 0.0;
  return (st->utime + st->stime) / elapsed * 100;
}

int64_t ThreadCount() { return agent::host::SelfThreads(); }

std::string setStatsuntime() {
  std::lock_guard lk(statsLocker);
  namespace rpc = agent::rpc;
  namespace collection = agent::collection;
  namespace plugins = agent::plugins;
  Json s = Json::object();

  // The braces become a JSON object only because every element is a pair whose first item is a
  // string. One element of another shape would make nlohmann::json build an array instead, so new
  // entries must keep the {key(...), value} form.
  s["transferconninfo"] = Json{
      {key("telvar3.create.grpc.transfer.connections"), rpc::TransferCreateGrpcConnections.load()},
      {key("telvar3.current.grpc.transfer.connections.num"), rpc::GGrpcCache().GetConnNums()},
      {key("telvar3.current.grpc.transfer.connections.time"), rpc::GGrpcCache().GetConnInfo()}};
  s["hbsconninfo"] = Json{
      {key("telvar3.create.grpc.hbs.connections"), rpc::HbsCreateGrpcConnections.load()},
      {key("telvar3.current.grpc.hbs.connections.num"), rpc::HbsGrpcCache().GetConnNums()},
      {key("telvar3.current.grpc.hbs.connections.time"), rpc::HbsGrpcCache().GetConnInfo()}};
  s["buildin"] = Json{{key("telvar3.collect.build.in.data"), collection::BuiltInProcessNum.load()},
                      {key("telvar3.collect.build.current.latency"), collection::BuiltInCurrentLatency.load()},
                      {key("telvar3.collect.build.max.latency"), collection::BuiltInMaxLatency.load()},
                      {key("telvar3.collect.kernel.format.mismatch.num"), host::KernelFormatMismatchNum.load()}};
  s["plugin"] = Json{{key("telvar3.collect.plugin.current.latency"), Json(plugins::GetCurrentLatencyMap())},
                     {key("telvar3.collect.plugin.max.latency"), Json(plugins::GetMaxLatencyMap())},
                     {key("telvar3.collect.plugin.failed.num"), Json(plugins::GetFailedNumMap())},
                     {key("telvar3.collect.plugin.nodigest.num"), agent::policy::PluginsWithoutDigest.load()}};
  // Loaded once into locals so that the total and the plugin figure below rest on the same
  // readings.
  int64_t builtIn = collection::BuiltInProcessNum.load();
  int64_t plugin = plugins::PluginProcesNum.load();
  int64_t success = rpc::TransferSuccessNum.load();
  // The failed figure is the distance between points collected and points sent, taken from fresh
  // loads and stored as a double. With 100 built-in, 20 plugin and 115 successful points it is
  // 5.0; fabs keeps it from going negative when the success counter is ahead.
  s["data"] = Json{{key("telvar3.collect.total.data"), builtIn + plugin},
                   {key("telvar3.collect.success.data"), success},
                   {key("telvar3.collect.failed.data"), std::fabs(static_cast<double>(
                                                            collection::BuiltInProcessNum.load() +
                                                            plugins::PluginProcesNum.load() -
                                                            rpc::TransferSuccessNum.load()))},
                   {key("telvar3.collect.plugin.data"), plugin},
                   {key("telvar3.retry.request"), rpc::TransferRetryNum.load()},
                   {key("telvar3.gray.retry.request"), rpc::TransferGrayRetryNum.load()},
                   {key("telvar3.fill.point.unmarshall.failed.nums"), agent::delivery::UnmarshalFailedNum.load()},
                   {key("telvar3.fill.point.maxsize.dropped.nums"), agent::delivery::SpoolOverflowDroppedNum.load()}};
  s["thirdpart"] = Json{
      {key("telvar3.thirdpart.success.data"), rpc::ThirdPartSuccessNum.load()},
      {key("telvar3.thirdpart.failed.req"), ThirdPartFailedNum.load()},
      {key("telvar3.thirdpart.invalid.points"), rpc::ThirdPartInvalidPoints.load()},
      {key("telvar3.thirdpart.transfer.current.latency"), rpc::ThirdPartCurrentLatency.load()},
      {key("telvar3.thirdpart.transfer.max.latency"), rpc::ThirdPartMaxLatency.load()},
      {key("telvar3.thirdpart.gray.success.data"), rpc::ThirdPartGraySuccessNum.load()},
      {key("telvar3.thirdpart.gray.transfer.current.latency"), rpc::ThirdPartGrayCurrentLatency.load()},
      {key("telvar3.thirdpart.gray.transfer.max.latency"), rpc::ThirdPartGrayMaxLatency.load()},
      {key("telvar3.thirdpart.gray.failed.req"), ThirdPartGrayFailedNum.load()},
      {key("telvar3.thirdpart.gray.invalid.points"), rpc::ThirdPartGrayInvalidPoints.load()}};
  s["transfer"] = Json{{key("telvar3.collect.transfer.current.latency"), rpc::TransferCurrentLatency.load()},
                       {key("telvar3.collect.transfer.max.latency"), rpc::TransferMaxLatency.load()}};
  Json proc = Json::object();
  proc[key("telvar3.collect.LastUploadTime")] = collection::LastUploadTime.load();
  // A reading that is not available leaves its key out of the section, instead of showing a zero
  // that would look like a real value. CPU and start time follow the same rule.
  if (auto mem = GetMemUsage()) proc[key("telvar3.collect.memUsage(m)")] = *mem;
  if (auto cpu = GetCPUPercent()) {
    char buf[64];
    // Printing and parsing back rounds to two decimals while keeping a JSON number rather than a
    // string: 3.14159 becomes 3.14.
    std::snprintf(buf, sizeof buf, "%.2f", *cpu);
    proc[key("telvar3.collect.cpuPercent")] = std::strtod(buf, nullptr);
  }
  proc[key("telvar3.collect.goroutines")] = ThreadCount();
  if (auto start = GetCreateTime()) proc[key("telvar3.collect.startTime")] = common::RFC3339(*start);
  s["proc"] = proc;
  return ToJSON(s);
}

}  // namespace agent::http
