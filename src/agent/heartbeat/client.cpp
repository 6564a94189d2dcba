/*
 * Makes the three heartbeat service calls and turns their answers into JSON for the log. Each
 * public call fills its own request type and hands it, with its RPC path, log texts and a record
 * function, to one shared template. That template takes a pooled connection, stamps a session id,
 * performs the call under a deadline and gives the connection back on every way out.
 */
#include "agent/heartbeat/client.h"

#include <chrono>

#include "agent/config/config.h"
#include "agent/rpc/pool.h"
#include "agent/rpc/transfer.h"
#include "common/clock.h"
#include "log/logger.h"
#include "log/text.h"
#include "telvar3.pb.h"

namespace agent::heartbeat {

using namespace agent::rpc;

JSON formatAgentAliveResponse(const telvar3::HeartbeatAliveResponse& r) {
  JSON j;
  j["Ip"] = r.ip();
  j["Count"] = r.count();
  j["TimeStamp"] = r.timestamp();
  return j;
}

// The record is built field by field, so a field added to the message stays out of the log until
// it is added here.
JSON formatAgentPluginsResponse(const telvar3::AgentPluginsResponse& r) {
  JSON j;
  JSON items = JSON::array();
  for (const auto& it : r.items()) {
    JSON e;
    e["Id"] = it.id();
    e["Frequency"] = it.frequency();
    e["ScriptName"] = it.scriptname();
    e["ScriptMD5"] = it.scriptmd5();
    e["MetricName"] = it.metricname();
    e["ReportType"] = it.reporttype();
    e["ModifyTime"] = it.modifytime();
    items.push_back(std::move(e));
  }
  j["Items"] = std::move(items);
  // Set to an array before the loop, so an answer without processes is still logged with an empty
  // list; Ports is handled the same way.
  j["Processes"] = JSON::array();
  for (const auto& p : r.processes()) j["Processes"].push_back(p);
  j["Ports"] = JSON::array();
  for (uint32_t p : r.ports()) j["Ports"].push_back(p);
  j["SessionId"] = r.sessionid();
  return j;
}

JSON formatKlogResponse(const telvar3::KernelLogConfResponse& r) {
  JSON j;
  JSON items = JSON::array();
  for (const auto& k : r.klogconfs()) {
    JSON e;
    e["Id"] = k.id();
    e["Name"] = k.name();
    e["Content"] = k.content();
    e["ShortName"] = k.shortname();
    items.push_back(std::move(e));
  }
  j["Items"] = std::move(items);
  j["SessionId"] = r.sessionid();
  return j;
}

namespace {

// The common sequence of the three calls: pooled connection, deadline, request and answer lines.
template <class Req, class Resp, class RecordFn>
common::Status hbsCall(const std::string& tag, const char* failText, const char* path, Req& req, Resp& out,
                       RecordFn record) {
  // Seconds, read anew for each call, so a changed configuration applies from the next one.
  const int64_t timeout = agent::config::Config()->Heartbeat.Timeout;
  auto got = HbsGrpcCache().GetOneHbsConn();
  if (!got.status.ok()) {
    // Without a connection there is no address to name, hence the empty string. The tag becomes
    // part of the format string here and below, so it must not contain a percent sign.
    logging::ERRORF(tag + " connect to hbs failed, add:%s, error:%s\n", std::string(), got.status.message());
    return got.status;
  }
  // Closes the connection on both the error and the success return. It is set up after the status
  // check, so Close runs only on a connection that was really obtained.
  struct Closer {
    GrpcConnPtr c;
    ~Closer() { c->Close(); }
  } closer{got.conn};
  if (got.isNewCreated) CountHbsCreate();
  const std::string& addr = got.conn->addr;

  // Taken after the pool has answered, so time spent getting a connection does not shorten the
  // call's own limit.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(timeout);
  // Set before the debug line, so the logged request carries the same session id as the one sent.
  req.set_sessionid(NewSessionId());
  if (logging::Enabled(logging::LevelDebug)) {
    // The heartbeat requests carry no samples; the cap holds all the same.
    logging::DEBUGF(tag + " request to hbs %s,body: %s", addr,
                    CappedRequestText(0, req.ByteSizeLong(), [&](int) { return DumpJSON(MessageToJSON(req)); }));
  }
  // Received into a local message, so a failed call cannot leave a partly filled answer in the
  // caller's object.
  Resp resp;
  auto s = agent::rpc::UnaryCall(*got.conn->C, path, req, deadline, resp);
  if (!s.ok()) {
    const std::string err = RpcErrorText(s);
    // failText is a whole format of its own and must take exactly two strings: the address, then
    // the error.
    logging::ERRORF(failText, addr, err);
    return common::Status::Error(err);
  }
  if (logging::Enabled(logging::LevelInfo)) {
    // The answer comes from outside and may be large (a policy of many plugins): its first KiB.
    logging::INFOF(tag + " response from hbs %s,body: %s", addr, logging::LogText(DumpJSON(record(resp))));
  }
  // Moved last, because the log line above still reads resp.
  out = std::move(resp);
  return {};
}

}  // namespace

common::Status MineHeartbeatAlive(int64_t count, const std::string& ip, telvar3::HeartbeatAliveResponse& out) {
  telvar3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_timestamp(common::DefaultClock().Now());
  req.set_count(count);
  return hbsCall(
      "[grpc][MineHeartbeatAlive]", "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
      "/telvar3.HeartBeater/HeartbeatAlive", req, out, formatAgentAliveResponse);
}

common::Status MinePlugins(const std::string& ip, telvar3::AgentPluginsResponse& out) {
  telvar3::AgentHeartbeatRequest req;
  req.set_ip(ip);
  req.set_agentversion(kAgentVersion);
  return hbsCall(
      "[grpc][MinePlugins]", "[grpc][MinePlugins] sync my plugins from hbs %s failed: %s",
      "/telvar3.HeartBeater/MinePlugins", req, out, formatAgentPluginsResponse);
}

common::Status MineKernelLogKeywords(const std::string& ip, telvar3::KernelLogConfResponse& out) {
  telvar3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_timestamp(common::DefaultClock().Now());
  return hbsCall(
      "[grpc][MineKernelLogKeywords]", "[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s",
      "/telvar3.HeartBeater/KernelLogConf", req, out, formatKlogResponse);
}

}  // namespace agent::heartbeat
