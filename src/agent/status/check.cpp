/*
 * Builds the text and exit status of a monitoring check from the agent's status object.
 * StatusCommand takes the port from the configuration file, CheckAgent fetches the object over
 * loopback HTTP, and Summarize turns it into a headline, performance data and detail lines. A step
 * that fails puts a line starting with UNKNOWN in `text` and returns kCheckUnknown, so the later
 * steps are not reached. Nothing is kept between calls.
 */
#include "agent/status/check.h"

#include <httplib.h>

#include <cstdio>

#include "agent/config/config.h"
#include "agent/status/page.h"
#include "common/file.h"

namespace agent::status {

namespace {

// The age is measured against the `now` inside the status object, not this process's clock, so
// both times come from the agent: now 1700000060 and a time of 1700000000 give "60 s ago". An
// absent key counts as 0 and reads "never".
std::string ago(const Json& j, const char* key, int64_t now) {
  const int64_t t = j.value(key, int64_t{0});
  if (t <= 0) return "never";
  return std::to_string(now - t) + " s ago";
}

std::string destinationLine(const char* name, const Json& d, int64_t now) {
  std::string line = std::string(name) + ": " + FieldText(d, "state");
  // An off destination ends here, so no times or counts are printed for it.
  if (FieldText(d, "state") == "off") return line;
  line += ", last delivered " + ago(d, "lastDelivered", now) + ", queued " + FieldText(d, "queued") + ", spool " +
          FieldText(d, "spoolFiles") + " files / " + FieldText(d, "spoolBytes") + " bytes";
  if (d.value("spoolFiles", int64_t{0}) > 0) line += ", oldest " + FieldText(d, "spoolOldestAge") + " s";
  if (!FieldText(d, "lastError").empty()) line += "; last error (" + ago(d, "lastErrorTime", now) + "): " + FieldText(d, "lastError");
  return line;
}

}  // namespace

// The code depends on `state` alone; the problem list only supplies the wording of the headline.
// `text` is replaced, not appended to.
int Summarize(const Json& s, std::string& text) {
  const std::string state = FieldText(s, "state");
  // Starting from UNKNOWN means that an absent state, or a word other than the three below, keeps
  // exit status 3.
  int code = kCheckUnknown;
  const char* word = "UNKNOWN";
  if (state == "ok") code = kCheckOk, word = "OK";
  else if (state == "warning") code = kCheckWarning, word = "WARNING";
  else if (state == "critical") code = kCheckCritical, word = "CRITICAL";

  const int64_t now = s.value("now", int64_t{0});
  const Json dest = s.value("destinations", Json::object());
  const Json main = dest.value("main", Json::object()), gray = dest.value("gray", Json::object());
  std::string head;
  if (code == kCheckUnknown) {
    head = "the agent answered an unknown state \"" + state + "\"";
  } else if (s.value("problems", Json::array()).empty()) {
    // "spool empty" holds here because Judge adds a problem as soon as one file is spooled, so an
    // empty list implies no files.
    head = "main delivery " + FieldText(main, "state") + ", gray " + FieldText(gray, "state") + ", spool empty";
  } else {
    // Indexing a const object needs the key to exist; the branch above has already dealt with an
    // absent or empty list.
    for (const auto& p : s["problems"]) head += (head.empty() ? "" : "; ") + p.get<std::string>();
  }
  const Json proc = s.value("process", Json::object());
  // Spool files belong to one destination, so the two figures are added. The queue is a single
  // outbox whose full length is reported for each destination that is on, so adding those would
  // count the same samples twice.
  const int64_t files = main.value("spoolFiles", int64_t{0}) + gray.value("spoolFiles", int64_t{0});
  const int64_t bytes = main.value("spoolBytes", int64_t{0}) + gray.value("spoolBytes", int64_t{0});
  const int64_t queued = main.value("queued", int64_t{0});
  text = std::string(word) + " - " + head + " | spool_files=" + std::to_string(files) +
         " spool_bytes=" + std::to_string(bytes) + "B queued=" + std::to_string(queued) +
         " rss=" + FieldText(proc, "rssBytes") + "B threads=" + FieldText(proc, "threads") + "\n";

  text += "agent " + FieldText(s, "version") + ", pid " + FieldText(s, "pid") + ", configuration " + FieldText(s, "config") + "\n";
  text += destinationLine("main", main, now) + "\n";
  text += destinationLine("gray", gray, now) + "\n";
  const Json hb = s.value("heartbeat", Json::object());
  text += "heartbeat: " + (FieldText(hb, "instance").empty() ? std::string("no instance known") : FieldText(hb, "instance")) +
          ", last success " + ago(hb, "lastSuccess", now);
  if (!FieldText(hb, "lastError").empty()) text += ", last error (" + ago(hb, "lastErrorTime", now) + "): " + FieldText(hb, "lastError");
  text += "\n";
  const Json zk = s.value("zookeeper", Json::object());
  std::string servers;
  for (const auto& v : zk.value("servers", Json::array())) servers += (servers.empty() ? "" : ",") + v.get<std::string>();
  text += "zookeeper: " + std::string(zk.value("connected", false) ? "connected" : "not connected") + " (" +
          (servers.empty() ? "no servers" : servers) + ")\n";
  const Json pol = s.value("policy", Json::object());
  text += "policy: from " + FieldText(pol, "source") + ", last pull " + ago(pol, "lastPull", now);
  if (!FieldText(pol, "lastPullResult").empty()) text += " (" + FieldText(pol, "lastPullResult") + ")";
  text += ", " + std::to_string(pol.value("plugins", Json::array()).size()) + " plugins\n";
  for (const auto& p : pol.value("plugins", Json::array())) {
    // Gather writes an empty result for a plugin without a recorded run, and that is what selects
    // "not run yet".
    text += "  plugin " + FieldText(p, "script") + ": " +
            (FieldText(p, "result").empty() ? std::string("not run yet") : FieldText(p, "result") + ", " + ago(p, "lastRun", now)) + "\n";
  }
  const Json kl = s.value("kernelLog", Json::object());
  text += "kernel log: " + FieldText(kl, "state") + (FieldText(kl, "path").empty() ? "" : " " + FieldText(kl, "path")) +
          (FieldText(kl, "error").empty() ? "" : " (" + FieldText(kl, "error") + ")") + "\n";
  char cpu[32];
  std::snprintf(cpu, sizeof cpu, "%.2f", proc.value("cpuSeconds", 0.0));
  // The shift divides by 1048576 and rounds down: 52953088 bytes (50.5 MiB) print as 50. The
  // performance data above keeps the exact bytes.
  text += "process: rss " + std::to_string(proc.value("rssBytes", int64_t{0}) >> 20) + " MiB, " + FieldText(proc, "threads") +
          " threads, " + cpu + " s CPU\n";
  return code;
}

int CheckAgent(int port, std::chrono::milliseconds timeout, std::string& text) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  httplib::Client cli("127.0.0.1", port);
  // httplib takes whole seconds and the remaining microseconds apart: 2500 ms become 2 and 500000.
  // The same limit is set for connecting, reading and writing.
  const auto sec = static_cast<time_t>(timeout.count() / 1000);
  const auto usec = static_cast<time_t>((timeout.count() % 1000) * 1000);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
  auto res = cli.Get("/api/status");
  // Without an HTTP answer there is no response to dereference, so this test must precede the use
  // of `res->status`.
  if (!res) {
    text = "UNKNOWN - no answer from the agent at " + where + " (" + httplib::to_string(res.error()) + " error)\n";
    return kCheckUnknown;
  }
  if (res->status != 200) {
    text = "UNKNOWN - the agent at " + where + " answered HTTP " + std::to_string(res->status) + "\n";
    return kCheckUnknown;
  }
  // The last argument turns parse exceptions off: malformed text gives a discarded value instead.
  // Valid JSON that is not an object is refused too, because Summarize looks up keys and value()
  // throws on other types.
  auto j = Json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    text = "UNKNOWN - the agent at " + where + " answered something that is not a status object\n";
    return kCheckUnknown;
  }
  return Summarize(j, text);
}

int StatusCommand(const std::string& cfgPath) {
  std::string text, err;
  // The branches that only set `text` rely on this starting value for their exit status.
  int code = kCheckUnknown;
  config::GlobalConfig cfg;
  auto body = common::ReadFile(cfgPath, &err);
  if (!body) {
    text = "UNKNOWN - cannot read the configuration " + cfgPath + ": " + err + "\n";
  } else if (auto perr = config::ParseConfig(*body, cfg); !perr.empty()) {
    text = "UNKNOWN - the configuration " + cfgPath + " does not parse: " + perr + "\n";
  } else if (!cfg.Http.Enabled || cfg.Http.ListenPort <= 0) {
    text = "UNKNOWN - the HTTP API is off in " + cfgPath + ": nothing to ask\n";
  } else {
    code = CheckAgent(static_cast<int>(cfg.Http.ListenPort), std::chrono::seconds(5), text);
  }
  // Failures go to standard output as well, since that is where the scheduler reads the result
  // line. The flush puts the text out before the status is returned.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace agent::status
