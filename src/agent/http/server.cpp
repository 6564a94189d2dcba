// The local HTTP API: push and upload routes, configuration, catalogue, version, statistics,
// Prometheus exposition, reload, the two run-time setters and profiling.
#include "agent/http/server.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "agent/config/config.h"
#include "agent/catalog/metric.h"
#include "agent/collectors/gauges.h"
#include "agent/collectors/cpustat.h"
#include "agent/collectors/iostat.h"
#include "agent/delivery/destination.h"
#include "agent/discovery/discovery.h"
#include "agent/rpc/transfer.h"
#include "agent/status/page.h"
#include "agent/status/status.h"
#include "agent/http/answer.h"
#include "agent/http/budget.h"
#include "agent/http/config_json.h"
#include "agent/http/decode.h"
#include "log/text.h"
#include "agent/http/policy_route.h"
#include "agent/http/stats.h"
#include "log/logger.h"
#include "common/clock.h"
#include "common/file.h"
#include "common/thread_name.h"

namespace agent::http {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

void installRecovery(httplib::Server& srv) {
  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logging::ERRORF("[http][recovery] %s %s panic: %s", logging::LogText(req.method), logging::LogText(req.path), logging::LogText(what));
    res.status = 500;
    res.set_content("", kTextType);
  });
}

namespace {
std::atomic<agent::delivery::Destination*> gMainDestination{nullptr};
std::atomic<agent::delivery::Destination*> gGrayDestination{nullptr};
std::atomic<const agent::status::Sources*> gStatusSources{nullptr};
}  // namespace

void SetStatusSources(const agent::status::Sources* sources) { gStatusSources.store(sources); }

void SetDestinations(agent::delivery::Destination* main, agent::delivery::Destination* gray) {
  gMainDestination.store(main);
  gGrayDestination.store(gray);
}

agent::delivery::Destination& MainDestination() {
  if (auto* d = gMainDestination.load()) return *d;
  // Never destroyed: a handler may still run while the process exits.
  static auto* own = new agent::delivery::Destination(agent::delivery::MainTransfer());
  return *own;
}

agent::delivery::Destination& GrayDestination() {
  if (auto* d = gGrayDestination.load()) return *d;
  static auto* own = new agent::delivery::Destination(agent::delivery::GrayTransfer());
  return *own;
}

namespace {

// Route descriptions of GET /api.
Json routeList() {
  return Json{{"/api/cache", "缓存查询"},
              {"/api/collect", "查看所有的监控项"},
              {"/api/config", "查看配置文件"},
              {"/api/metrics", "获取监控数据"},
              {"/api/reload", "重新加载配置"},
              {"/api/stats", "查看统计信息"},
              {"/api/status", "查看运行状态"},
              {"/api/update", "上传监控数据"},
              {"/api/upload", "上传监控数据(新)"},
              {"/api/version", "查看版本信息"},
              {"/debug/pprof", "pprof性能检测"},
              {"/debug/transfer", "用于配置动态修改调试"},
              {"/debug/zk", "用于配置动态修改zk地址"}};
}

// A push body the one-pass reader does not take: numeric samples read through the document decoder
// into `encoded`, or text samples when every "Value" is a JSON string (answered here). False when
// the request was answered.
bool decodeNumericDocument(const httplib::Request& req, httplib::Response& res,
                           agent::sample::EncodedSamples& encoded, int& missing) {
  const std::string& body = req.body;
  if (!TakeRequestMemory(kDocumentBytesPerBodyByte * body.size())) {
    AnswerBusy(res);
    return false;
  }
  std::vector<NumericSample> numeric;
  auto err = detail::DecodeNumericSamplesFromDocument(body, numeric);
  if (err.failed) {
    if (!err.syntax && err.field == "Value" && err.jsonType == "string") {
      std::vector<TextSample> text;
      auto terr = DecodeTextSamples(body, text);
      if (terr.failed) {
        WriteText(res, 400, "value type is not unique,valid is float64 or string");
        logging::ERROR("[http][Update] value type is not unique", logging::LogText(body));
        return false;
      }
      for (const auto& m : text) {
        if (m.metric().empty() || m.endpoint().empty()) {
          WriteText(res, 400, "metric and endpoint is null");
          return false;
        }
      }
      auto st = agent::rpc::StringUpdate(text);
      if (!st.ok()) {
        WriteText(res, 400, st.message());
        return false;
      }
      WriteText(res, 200, "success");
      return false;
    }
    WriteText(res, 400, "value type is not float64 or string");
    logging::ERROR("[http][Update] value type is not int64 or string", logging::LogText(body));
    return false;
  }
  for (const auto& m : numeric) {
    if (m.metric().empty() || m.endpoint().empty()) ++missing;
  }
  if (missing == 0) {
    for (const auto& m : numeric) encoded.Append(m);
  }
  return true;
}


// Push route: numeric samples, or text samples when every "Value" is a JSON string.
void handleUpdate(const httplib::Request& req, httplib::Response& res) {
  const std::string& body = req.body;
  // The usual body is read in one pass straight into the samples' wire form, which is smaller than
  // the body; any other goes through the document decoder, which builds far more per byte.
  if (!TakeRequestMemory(body.size())) return AnswerBusy(res);
  agent::sample::EncodedSamples encoded;
  int missing = 0;
  if (!EncodeNumericSamples(body, encoded, missing) && !decodeNumericDocument(req, res, encoded, missing)) return;
  if (missing > 0) {
    WriteText(res, 400, "metric and endpoint is null");
    return;
  }
  auto st = MainDestination().SendOnce(encoded);
  if (!st.ok()) {
    WriteText(res, 400, st.message());
    return;
  }
  if (GrayDestination().Configured()) {
    st = GrayDestination().SendOnce(encoded);
    if (!st.ok()) {
      WriteText(res, 400, st.message());
      return;
    }
  }
  WriteText(res, 200, "success");
}

const RE2& metricPattern() {
  static const RE2 re("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return re;
}

bool tagsWellFormed(const std::string& tags) {
  if (tags.find(':') != std::string::npos) return false;
  size_t eq = tags.find('=');
  if (eq == std::string::npos) return false;
  return eq != 0 && eq != tags.size() - 1;
}

}  // namespace

// Checks one uploaded sample; returns the refusal code (0 when it passes) and its message.
int CheckUploadedSample(const NumericSample& m, bool checkMetricAndTags, std::string& message) {
  if (m.metric().empty() || m.endpoint().empty()) {
    message = "metric or endpoint is null";
    return 110103;
  }
  if (m.endpoint().find('\n') != std::string::npos || m.endpoint().find('|') != std::string::npos) {
    message = "Endpoint contains invalid character, /n or |";
    return 110110;
  }
  if (checkMetricAndTags && !RE2::FullMatch(m.metric(), metricPattern())) {
    message = "metric invalid";
    return 110111;
  }
  if (m.timestamp() <= 0) {
    message = "timestamp invalid, less than or equal zero";
    return 110112;
  }
  if (checkMetricAndTags && !m.tags().empty() && !tagsWellFormed(m.tags())) {
    message = "tags invalid, not in a=b format";
    return 110113;
  }
  return 0;
}

namespace {


// Upload route: one transfer request with the uploader's own token.
void handleUpload(const httplib::Request& req, httplib::Response& res) {
  Json answer = Json::object();
  telvar3::TransferRequest treq;
  // A JSON tree, then messages: the most a body costs to decode.
  if (!TakeRequestMemory(kDocumentBytesPerBodyByte * req.body.size())) return AnswerBusy(res);
  auto err = DecodeTransferRequest(req.body, treq);
  if (err.failed) {
    answer["Message"] = "Invalid data Format";
    answer["RetCode"] = 110102;
    WriteJSON(res, 400, answer);
    ThirdPartFailedNum.fetch_add(1);
    logging::ERRORF("[http][Upload] Invalid data Format: %s", err.text);
    return;
  }
  answer["Total"] = treq.metricvalues_size();
  answer["SessionId"] = treq.sessionid();
  for (const auto& m : treq.metricvalues()) {
    std::string message;
    int code = CheckUploadedSample(m, true, message);
    if (code != 0) {
      answer["Message"] = message;
      answer["RetCode"] = code;
      WriteJSON(res, 400, answer);
      ThirdPartFailedNum.fetch_add(1);
      return;
    }
  }
  auto up = MainDestination().Upload(treq);
  if (!up.status.ok()) {
    res.status = 400;
    res.set_content(agent::rpc::ResultMapJSON(up.result), kJsonType);
    ThirdPartFailedNum.fetch_add(1);
    return;
  }
  if (GrayDestination().Configured()) {
    auto gray = GrayDestination().Upload(treq);
    if (!gray.status.ok()) {
      res.status = 400;
      res.set_content(agent::rpc::ResultMapJSON(gray.result), kJsonType);
      ThirdPartGrayFailedNum.fetch_add(1);
      return;
    }
  }
  answer["Message"] = "ok";
  answer["RetCode"] = 0;
  WriteJSON(res, 200, answer);
}

void handleReload(const httplib::Request&, httplib::Response& res) {
  std::string err = agent::config::Reload();
  if (!err.empty()) {
    WriteText(res, 500, err);
    return;
  }
  WriteText(res, 200, "ok");
}

// Routes served on the loopback listener only: they change where the agent sends its batches (with
// its token), reload it or profile it, which no other host may do. A path here, or below a prefix
// ending in "/", answers 404 on the host-address and bare-metal listeners whatever registers it.
// The status route and page ("/" is the root alone, not a prefix) tell the agent's state, its
// configuration file and its errors: the host's operators ask them on the host.
constexpr const char* kLoopbackOnlyRoutes[] = {
    "/debug/zk", "/debug/transfer", "/api/reload", "/api/policy", "/debug/pprof/", "/api/status", "/",
};
// Of those, the ones that change the agent or expose its inside: not for every local user.
constexpr const char* kControlRoutes[] = {
    "/debug/zk", "/debug/transfer", "/api/reload", "/debug/pprof/",
};

// Whether `path` is one of `routes`, or below one ending in "/" (or that prefix without its "/");
// "/" alone is the root, not a prefix.
template <size_t N>
bool matchesRoute(const char* const (&routes)[N], const std::string& path) {
  for (const char* r : routes) {
    const std::string_view route(r);
    if (path == route) return true;
    if (route.size() > 1 && route.back() == '/' &&
        (path.rfind(route, 0) == 0 || path == route.substr(0, route.size() - 1)))
      return true;
  }
  return false;
}

}  // namespace

namespace {

void repoint(httplib::Response& res, const std::string& addr, const std::string& zk, const std::string& transferNs) {
  if (addr.empty()) {
    WriteText(res, 400, "addr is empty; nothing changed");
    return;
  }
  if (auto st = agent::discovery::Repoint(zk, transferNs); !st.ok()) {
    logging::ERROR("[http][router] name service not changed:", st.message());
    WriteText(res, 503, st.message());
    return;
  }
  logging::INFO("[http][router] name service now zk", zk, "transfer.ns", transferNs);
  WriteJSON(res, 200, Json(addr));
}

}  // namespace

bool LoopbackOnly(const std::string& path) { return matchesRoute(kLoopbackOnlyRoutes, path); }

bool ControlRoute(const std::string& path) { return matchesRoute(kControlRoutes, path); }

void router(httplib::Server& srv) {
  installRecovery(srv);
  routePprof(srv);
  srv.Get("/api", [](const httplib::Request&, httplib::Response& res) { WriteJSON(res, 200, routeList()); });
  // The two run-time setters take effect at once (the names are registered and watched again) or
  // answer why they cannot, changing nothing.
  srv.Get("/debug/transfer", [](const httplib::Request& req, httplib::Response& res) {
    std::string addr = req.get_param_value("addr");
    repoint(res, addr, agent::config::Config()->Zk, addr);
  });
  srv.Get("/debug/zk", [](const httplib::Request& req, httplib::Response& res) {
    std::string addr = req.get_param_value("addr");
    repoint(res, addr, addr, agent::config::Config()->Transfer.Ns);
  });
  srv.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    WriteJSON(res, 200, ConfigJSON(*agent::config::Config()));
  });
  srv.Get("/api/collect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(agent::catalog::MetricOverviewJSON(), kJsonType);
  });
  srv.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    WriteJSON(res, 200, Json{{"status", "running"}, {"version", AGENT_VERSION}, {"commitNo", AGENT_COMMIT}});
  });
  srv.Get("/api/stats", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(setStatsuntime(), kJsonType);
  });
  srv.Get("/api/reload", handleReload);
  srv.Get("/api/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(agent::collectors::GaugeExposition(), "text/plain; version=0.0.4; charset=utf-8");
  });
  srv.Get("/api/cache", [](const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_param_value("type");
    if (type == "disk") {
      res.status = 200;
      res.set_content(agent::collectors::DiskStatsJson(), kJsonType);
    } else if (type == "proc") {
      res.status = 200;
      res.set_content(agent::collectors::ProcStatsJson(), kJsonType);
    } else {
      WriteJSON(res, 200, Json("No this Map"));
    }
  });
  srv.Post("/api/update", handleUpdate);
  srv.Post("/api/upload", handleUpload);
  srv.Get("/api/policy", handlePolicy);
  srv.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    const auto* src = gStatusSources.load();
    if (src == nullptr) {
      WriteText(res, 503, "status not available yet");
      return;
    }
    res.status = 200;
    res.set_content(agent::status::Gather(*src, common::DefaultClock().Now()).dump(), kJsonType);
  });
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    const auto* src = gStatusSources.load();
    if (src == nullptr || src->history == nullptr) {
      WriteText(res, 503, "status not available yet");
      return;
    }
    res.status = 200;
    res.set_content(agent::status::RenderPage(agent::status::Gather(*src, common::DefaultClock().Now()), *src->history),
                    "text/html; charset=utf-8");
  });
}

}  // namespace agent::http
