// The bare-metal relay API: small hosts behind this server reach the platform through it.
#include <google/protobuf/text_format.h>

#include "agent/config/config.h"
#include "agent/delivery/destination.h"
#include "agent/heartbeat/client.h"
#include "agent/rpc/transfer.h"
#include "agent/http/answer.h"
#include "agent/http/budget.h"
#include "agent/http/decode.h"
#include "log/text.h"
#include "agent/http/server.h"
#include "agent/http/stats.h"
#include "common/file.h"
#include "log/logger.h"

namespace agent::http {

using Json = nlohmann::json;

namespace {

// The answer body the handlers share when there is nothing to report beyond a text and a code;
// processCollectTask4MiniHost also starts from it and adds its lists.
Json codeAnswer(const std::string& message, int code) { return Json{{"Message", message}, {"RetCode", code}}; }

// One-line text of a message for the log. The printer's single-line mode leaves a blank after the
// last field, which the loop removes.
std::string textForm(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Relays a batch of samples in one piece: decode, stamp the address, check each sample, then
// upload. The first sample that fails its check ends the request, so a batch is forwarded whole or
// not at all.
void upload4MiniHost(const httplib::Request& req, httplib::Response& res) {
  telvar3::TransferRequest treq;
  // A JSON tree, then messages: the most a body costs to decode.
  if (!TakeRequestMemory(kDocumentBytesPerBodyByte * req.body.size())) return AnswerBusy(res);
  auto err = DecodeTransferRequest(req.body, treq);
  if (err.failed) {
    WriteJSON(res, 400, codeAnswer("Invalid data Format", 110102));
    logging::ERRORF("[http][Upload4MiniHost] Invalid data Format: %s", err.text);
    return;
  }
  Json answer = Json::object();
  // Set before the checks so that a refusal over a sample also carries the count and the session
  // id. A failed upload does not use `answer`; it sends the destination's own result map.
  answer["Total"] = treq.metricvalues_size();
  answer["SessionId"] = treq.sessionid();
  std::string ip = agent::config::Config()->Ip + "-minihost";
  treq.set_ip(ip);
  for (const auto& m : treq.metricvalues()) {
    std::string message;
    int code = CheckUploadedSample(m, false, message);
    if (code != 0) {
      answer["Message"] = message;
      answer["RetCode"] = code;
      WriteJSON(res, 400, answer);
      // Among the check failures only this code raises the counter; the others are answered and
      // logged without being counted. A failed upload further down counts as well.
      if (code == 110112) ThirdPartFailedNum.fetch_add(1);
      logging::ERRORF("[http][Upload4MiniHost]%s, check data failed, %s, data: %s", logging::LogText(treq.sessionid()),
                      "<nil>", logging::LogText(textForm(m)));
      return;
    }
  }
  // Reached only when each sample has passed, with the stamped address already in the request.
  auto up = MainDestination().Upload(treq);
  const auto& st = up.status;
  if (!st.ok()) {
    res.status = 400;
    res.set_content(agent::rpc::ResultMapJSON(up.result), kJsonType);
    ThirdPartFailedNum.fetch_add(1);
    logging::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", logging::LogText(treq.sessionid()), ip,
                    st.message());
    return;
  }
  answer["Message"] = "ok";
  answer["RetCode"] = 0;
  WriteJSON(res, 200, answer);
}

// Passes on the count from the body under this server's address with "-mini" appended, not the
// "-minihost" used for uploads. The small host learns only whether the call succeeded: the content
// of `alive` is not sent back.
void heartbeat4MiniHost(const httplib::Request& req, httplib::Response& res) {
  telvar3::HeartbeatAliveRequest hreq;
  // A JSON tree, then messages: the most a body costs to decode.
  if (!TakeRequestMemory(kDocumentBytesPerBodyByte * req.body.size())) return AnswerBusy(res);
  auto err = DecodeHeartbeatAliveRequest(req.body, hreq);
  if (err.failed) {
    WriteJSON(res, 400, codeAnswer("Invalid data Format", 110102));
    logging::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %s", err.text);
    return;
  }
  telvar3::HeartbeatAliveResponse alive;
  auto st = agent::heartbeat::MineHeartbeatAlive(hreq.count(), agent::config::Config()->Ip + "-mini", alive);
  if (!st.ok()) {
    WriteJSON(res, 400, codeAnswer("Invalid data Format", 110114));
    logging::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %s", st.message());
    return;
  }
  WriteJSON(res, 200, codeAnswer("ok", 0));
}

// Fetches the ports and processes to watch for the small hosts, asked for under this server's
// address plus "-mini", and returns them as "Port" and "Process" beside the usual message and
// code.
void processCollectTask4MiniHost(const httplib::Request& req, httplib::Response& res) {
  telvar3::AgentHeartbeatRequest preq;
  // A JSON tree, then messages: the most a body costs to decode.
  if (!TakeRequestMemory(kDocumentBytesPerBodyByte * req.body.size())) return AnswerBusy(res);
  auto err = DecodeAgentHeartbeatRequest(req.body, preq);
  if (err.failed) {
    WriteJSON(res, 400, codeAnswer("Invalid data Format", 110102));
    logging::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %s", err.text);
    return;
  }
  telvar3::AgentPluginsResponse plugins;
  auto st = agent::heartbeat::MinePlugins(agent::config::Config()->Ip + "-mini", plugins);
  if (!st.ok()) {
    WriteJSON(res, 400, codeAnswer("Invalid data Format", 110114));
    logging::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %s", st.message());
    return;
  }
  Json answer = codeAnswer("ok", 0);
  if (plugins.ports_size() == 0) {
    // An empty list is sent as null, not as [], and the key stays in the answer, so a client has
    // to accept null as well as an array. "Process" below follows the same rule.
    answer["Port"] = nullptr;
  } else {
    answer["Port"] = Json::array();
    for (auto p : plugins.ports()) answer["Port"].push_back(p);
  }
  if (plugins.processes_size() == 0) {
    answer["Process"] = nullptr;
  } else {
    answer["Process"] = Json::array();
    for (const auto& p : plugins.processes()) answer["Process"].push_back(p);
  }
  WriteJSON(res, 200, answer);
}

// Takes no memory from the request budget because it decodes no body. The rules are asked for
// under the fixed name "minihost", so the answer does not depend on the sender.
void klogConfMiniHost(const httplib::Request&, httplib::Response& res) {
  telvar3::KernelLogConfResponse rules;
  auto st = agent::heartbeat::MineKernelLogKeywords("minihost", rules);
  if (!st.ok()) {
    WriteJSON(res, 400, codeAnswer("Error data", 110101));
    logging::ERROR(st.message());
    return;
  }
  // ordered_json writes keys in the order they are assigned, so moving the assignments below would
  // change the text of the answer.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  // Without rules the key is left out altogether, unlike the null lists of
  // processCollectTask4MiniHost.
  if (rules.klogconfs_size() > 0) {
    data["KlogConfs"] = nlohmann::ordered_json::array();
    for (const auto& k : rules.klogconfs()) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      // Zero numbers and empty strings are omitted one by one: a rule with only a name "oom"
      // becomes {"Name":"oom"}. A client must read a missing key as zero or empty.
      if (k.id() != 0) e["Id"] = k.id();
      if (!k.name().empty()) e["Name"] = k.name();
      if (!k.content().empty()) e["Content"] = k.content();
      if (k.modifytime() != 0) e["ModifyTime"] = k.modifytime();
      if (!k.shortname().empty()) e["ShortName"] = k.shortname();
      data["KlogConfs"].push_back(e);
    }
  }
  if (!rules.sessionid().empty()) data["SessionId"] = rules.sessionid();
  nlohmann::ordered_json answer;
  // Present even when there are no rules and no session id; it is then an empty object.
  answer["DataSet"] = data;
  answer["Message"] = "ok";
  answer["RetCode"] = 0;
  WriteJSON(res, 200, answer);
}

}  // namespace

// Sets up recovery and the pprof routes, then the relay's own paths. It binds nothing, so it works
// on a server that has no address yet.
void AddBareMetalRoutes(httplib::Server& srv) {
  installRecovery(srv);
  routePprof(srv);
  // The answer is a bare JSON string, quotes included, not an object.
  srv.Get("/host", [](const httplib::Request&, httplib::Response& res) {
    WriteJSON(res, 200, Json(agent::config::Config()->Ip));
  });
  srv.Post("/upload", upload4MiniHost);
  srv.Post("/heartbeat", heartbeat4MiniHost);
  srv.Post("/process", processCollectTask4MiniHost);
  srv.Post("/klog", klogConfMiniHost);
}

// Builds the relay server and binds it to `host` and the configured port. The result is null
// exactly when `err` has been filled in; otherwise the caller shares ownership of a server whose
// routes and timeouts are already set.
std::shared_ptr<httplib::Server> BindBareMetal(const std::string& host, std::string& err) {
  auto cfg = agent::config::Config();
  // A server switched off in the configuration is reported like a failure, before anything is
  // created, but without a log line.
  if (!cfg->Http.Enabled) {
    err = "http server is unavailable";
    return nullptr;
  }
  int port = static_cast<int>(cfg->Http.ListenPort);
  auto srv = newBareMetalServer();
  AddBareMetalRoutes(*srv);
  srv->set_keep_alive_timeout(kIdleConnectionSeconds);
  srv->set_tcp_nodelay(true);
  srv->set_write_timeout(600, 0);  // reading a request is bounded by its deadline (NewServer)
  // Comes last so that routes and socket options are in place before the port is taken. On failure
  // `srv` goes out of scope here and the server is released.
  if (!Bind(*srv, host, port)) {
    std::string addr = host + ":" + std::to_string(port);
    err = "listen tcp " + addr + ": bind: " + common::ErrnoText(errno);
    logging::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr, err);
    return nullptr;
  }
  return srv;
}

}  // namespace agent::http
