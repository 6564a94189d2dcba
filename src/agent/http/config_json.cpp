// The configuration record as the configuration route shows it: fields in record order, absent
// sections as null, the transfer token left out.
#include "agent/http/config_json.h"

namespace agent::http {

using Json = nlohmann::ordered_json;
using namespace agent::config;

namespace {

// A list the file left out (or wrote as null) shows as null, one written as [] as [].
Json list(const std::vector<std::string>& v, bool set) {
  if (v.empty() && !set) return nullptr;
  return Json(v);
}

Json bwList(const BlackWhiteList& l) {
  if (!l.present) return nullptr;
  Json j;
  j["whitelist"] = list(l.WhiteList, l.whiteListSet);
  j["blacklist"] = list(l.Blacklist, l.blacklistSet);
  return j;
}

}  // namespace

nlohmann::ordered_json ConfigJSON(const GlobalConfig& c) {
  Json j;
  j["ip"] = c.Ip;
  j["zk"] = c.Zk;
  if (c.Plugin.present) {
    j["Plugin"] = Json{{"dir", c.Plugin.Dir}, {"wget", c.Plugin.Wget}};
  } else {
    j["Plugin"] = nullptr;
  }
  if (c.Heartbeat.present) {
    const auto& h = c.Heartbeat;
    j["heartbeat"] = Json{{"addr", h.Addr},         {"ns", h.Ns},           {"enabled", h.Enabled},
                          {"interval", h.Interval}, {"timeout", h.Timeout}, {"alive_interval", h.AliveInterval}};
  } else {
    j["heartbeat"] = nullptr;
  }
  if (c.Transfer.present) {
    const auto& t = c.Transfer;
    j["transfer"] = Json{{"addr", t.Addr},         {"ns", t.Ns},         {"gray", t.Gray},
                         {"enabled", t.Enabled},   {"interval", t.Interval}, {"timeout", t.Timeout},
                         {"conn_max_age", t.ConnMaxAge}};
  } else {
    j["transfer"] = nullptr;
  }
  if (c.Interval.present) {
    const auto& i = c.Interval;
    j["interval"] = Json{{"cpu", i.Cpu},       {"net", i.Net},       {"mem", i.Mem},
                         {"load", i.Load},     {"diskio", i.DiskIo}, {"agent", i.Agent}};
  } else {
    j["interval"] = nullptr;
  }
  if (c.Log.present) {
    const auto& l = c.Log;
    j["log"] = Json{{"logdir", l.Logdir},           {"logprefix", l.Logprefix}, {"logsuffix", l.Logsuffix},
                    {"logsize", l.Logsize},         {"logtotalsize", l.Logtotalsize},
                    {"loglevel", l.Loglevel},       {"logretention", l.Logretention}};
  } else {
    j["log"] = nullptr;
  }
  if (c.Limit.present) {
    j["limit"] = Json{{"cpu", c.Limit.Cpu}, {"memory", c.Limit.Memory}};
  } else {
    j["limit"] = nullptr;
  }
  if (c.Collector.present) {
    const auto& col = c.Collector;
    Json cj;
    cj["ifaceprefix"] = list(col.IfacePrefix, col.ifacePrefixSet);
    if (col.DiskStats.present) {
      cj["diskstats"] = Json{{"deviceName", bwList(col.DiskStats.DeviceName)}};
    } else {
      cj["diskstats"] = nullptr;
    }
    if (col.FileSys.present) {
      cj["filesys"] = Json{{"fileSystem", bwList(col.FileSys.FileSystem)},
                           {"mountDevice", bwList(col.FileSys.MountDevice)},
                           {"mountPoint", bwList(col.FileSys.MountPoint)}};
    } else {
      cj["filesys"] = nullptr;
    }
    j["collector"] = cj;
  } else {
    j["collector"] = nullptr;
  }
  if (c.Http.present) {
    j["http"] = Json{{"enabled", c.Http.Enabled}, {"listen_port", c.Http.ListenPort}, {"max_body", c.Http.MaxBody},
                     {"body_budget", c.Http.BodyBudget}};
  } else {
    j["http"] = nullptr;
  }
  if (c.Package.present) {
    j["package"] = Json{{"size", c.Package.Size}, {"frequency", c.Package.Frequency}, {"queuelen", c.Package.Queuelen}};
  } else {
    j["package"] = nullptr;
  }
  if (c.Resender.present) {
    const auto& r = c.Resender;
    j["resend"] = Json{{"enabled", r.Enabled},           {"splittime", r.Splittime},
                       {"retentiontime", r.Retentiontime}, {"datadir", r.Datadir},
                       {"datadirgray", r.Datadirgray}, {"maxsize", r.Maxsize}};
  } else {
    j["resend"] = nullptr;
  }
  // A section of our own: shown only when the file has it, so older files show what they always did.
  if (c.Klog.present) j["klog"] = Json{{"messages", c.Klog.Messages}, {"kmsg", c.Klog.Kmsg}};
  return j;
}

}  // namespace agent::http
