/*
 * Renders the status object and the history as one HTML string. RenderPage writes the banner, the
 * boxes and then the charts, using row, stateCell and destinationSection for the boxes and
 * ChartSvg for the drawings. Values from the object are mostly fetched with FieldText and escaped
 * with HtmlEscape on their way into the markup; row escapes its own arguments, so its callers pass
 * plain text. The functions keep no state, and the history is read through copies made by
 * History::Values.
 */
#include "agent/status/page.h"

#include <cmath>
#include <cstdio>

#include "common/timetext.h"

namespace agent::status {

namespace {

constexpr int kWidth = 360;   // one pixel per 10 s slot
constexpr int kHeight = 80;

// `fmt` must consume exactly one double. snprintf cuts off what does not fit the buffer.
std::string num(double v, const char* fmt = "%.1f") {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Large figures with a unit prefix: 1.5k, 2.3M.
std::string shortNum(double v) {
  // The steps are powers of 1000, tested from the largest down so that the first match is the
  // right prefix: 1048576 becomes "1.0M".
  if (v >= 1e9) return num(v / 1e9) + "G";
  if (v >= 1e6) return num(v / 1e6) + "M";
  if (v >= 1e3) return num(v / 1e3) + "k";
  // Below 1000, whole numbers lose their decimals and others keep two: 12 gives "12", 0.5 gives
  // "0.50".
  return num(v, v == std::floor(v) ? "%.0f" : "%.2f");
}

// Takes the JSON element itself, not a number, so a null or a text counts as 0 and reads "never"
// instead of raising a type error.
std::string when(const Json& t, int64_t now) {
  const int64_t v = t.is_number() ? t.get<int64_t>() : 0;
  if (v <= 0) return "never";
  return common::RFC3339(v) + " (" + std::to_string(now - v) + " s ago)";
}

// A table row; `bad` paints the value red.
std::string row(const std::string& name, const std::string& value, bool bad = false) {
  // Both texts are escaped here; passing text that is already escaped would show its entities to
  // the reader.
  return "<tr><th>" + HtmlEscape(name) + "</th><td" + (bad ? " class=\"bad\"" : "") + ">" + HtmlEscape(value) +
         "</td></tr>\n";
}

// The state appears both as text and in `data-state`, so it is escaped in both places. The class
// is one of four fixed words that must match the .state rules in the page's style.
std::string stateCell(const std::string& state) {
  const bool bad = state == "failing" || state == "backoff" || state == "critical";
  const bool warn = state == "warning";
  return std::string("<span class=\"state ") + (bad ? "bad" : warn ? "warn" : state == "off" ? "off" : "good") +
         "\" data-state=\"" + HtmlEscape(state) + "\">" + HtmlEscape(state) + "</span>";
}

std::string destinationSection(const std::string& name, const Json& d, int64_t now) {
  const std::string state = FieldText(d, "state");
  const bool bad = state == "failing" || state == "backoff";
  std::string out = "<section class=\"box\" id=\"dest-" + HtmlEscape(name) + "\"><h2>Delivery: " + HtmlEscape(name) +
                    " " + stateCell(state) + "</h2><table>\n";
  // An off destination keeps its heading and state but gets an empty table.
  if (state != "off") {
    // The two rows turn red only while delivery is in trouble: after a recovery the last error
    // stays readable in the normal colour.
    out += row("last delivered", when(d.value("lastDelivered", Json(0)), now), bad);
    out += row("last error", FieldText(d, "lastError").empty() ? "none" : FieldText(d, "lastError") + " at " +
                                 when(d.value("lastErrorTime", Json(0)), now), bad);
    out += row("samples queued", FieldText(d, "queued"));
    // One number decides both the oldest age, which means something only when there are files, and
    // the red colour.
    const int64_t files = d.value("spoolFiles", int64_t{0});
    out += row("spool", FieldText(d, "spoolFiles") + " files, " + FieldText(d, "spoolBytes") + " bytes" +
                            (files > 0 ? ", oldest " + FieldText(d, "spoolOldestAge") + " s old" : ""),
               files > 0);
  }
  return out + "</table></section>\n";
}

}  // namespace

// Strings are returned directly because dump() would put quotes around them; a number 5 gives "5"
// and a boolean gives "true". On a value that is not an object, find() yields end(), so the result
// is empty.
std::string FieldText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// One pass over the input, so the & of an entity just written is not escaped again. Working byte
// by byte leaves UTF-8 intact, since the bytes of multi-byte characters do not equal these ASCII
// characters.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ChartSvg(const SeriesInfo& info, const std::vector<float>& values, float top,
                     const std::vector<float>& marks) {
  // `last` ends as the newest value that is present, so the caption can show an older figure when
  // the newest slots are empty; with no value at all it stays NaN and a dash is shown.
  float maxSeen = 0, last = NAN;
  for (float v : values)
    if (!std::isnan(v)) {
      maxSeen = std::max(maxSeen, v);
      last = v;
    }
  float scale = top > 0 ? top : maxSeen;
  // A series of zeros, or one without values, would otherwise make y() divide by zero.
  if (scale <= 0) scale = 1;
  // The first value sits at x = 0 and the last at the right edge, so 360 values have 359 gaps of
  // 360 / 359 pixels. With fewer than two values there is no gap to divide by.
  const double stepX = values.size() > 1 ? static_cast<double>(kWidth) / static_cast<double>(values.size() - 1) : 0;
  // SVG's y axis points down, so larger values get smaller coordinates: 0 maps to 79, half the
  // scale to 40 and the full scale to 1. That leaves one pixel free at the top and bottom for the
  // stroke. Values above the scale are held at the top.
  auto y = [&](float v) { return kHeight - std::min(1.0, static_cast<double>(v) / scale) * (kHeight - 2) - 1; };

  std::string out = "<figure class=\"chart\" id=\"chart-" + std::string(info.key) + "\"><figcaption>" +
                    HtmlEscape(info.title) + " <b>" + (std::isnan(last) ? "–" : shortNum(last)) + " " +
                    HtmlEscape(info.unit) + "</b> <small>max " + shortNum(scale) + "</small></figcaption>\n";
  out += "<svg class=\"series\" data-series=\"" + std::string(info.key) + "\" viewBox=\"0 0 " +
         std::to_string(kWidth) + " " + std::to_string(kHeight) + "\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\" aria-label=\"" + HtmlEscape(info.title) +
         ", last hour\">";
  out += "<rect class=\"frame\" x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
         std::to_string(kHeight) + "\"/>";
  // A run of points becomes one polyline; an empty slot ends it. A lone point is a dot.
  std::string pts;
  int inRun = 0;
  // A polyline with one point draws nothing, hence the dot. For "12.0,40.0 " the comma is at 4 and
  // the size is 10, so the second part has 10 - 4 - 2 = 4 characters, "40.0", without the trailing
  // space.
  auto flush = [&] {
    if (inRun > 1) out += "<polyline class=\"line\" points=\"" + pts + "\"/>";
    else if (inRun == 1) {
      auto comma = pts.find(',');
      out += "<circle class=\"dot\" cx=\"" + pts.substr(0, comma) + "\" cy=\"" + pts.substr(comma + 1, pts.size() - comma - 2) + "\" r=\"1.5\"/>";
    }
    pts.clear();
    inRun = 0;
  };
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) {
      flush();
      continue;
    }
    pts += num(i * stepX) + "," + num(y(values[i])) + " ";
    ++inRun;
  }
  // The last run has no empty slot after it to end it; without this call it would not be drawn.
  flush();
  // Marks use the same x as the value with the same index and come after the lines, so they lie on
  // top. The default empty vector draws none.
  for (size_t i = 0; i < marks.size() && i < values.size(); ++i) {
    if (!std::isnan(marks[i]) && marks[i] > 0)
      out += "<line class=\"fail\" x1=\"" + num(i * stepX) + "\" y1=\"0\" x2=\"" + num(i * stepX) + "\" y2=\"" +
             std::to_string(kHeight) + "\"><title>" + shortNum(marks[i]) + " failed</title></line>";
  }
  out += "</svg><div class=\"axis\"><span>-60 min</span><span>-30 min</span><span>now</span></div></figure>\n";
  return out;
}

// Sections absent from the object fall back to empty ones, so their boxes are still drawn. Ages
// are relative to the object's `now`, the time it was gathered.
std::string RenderPage(const Json& s, const History& history) {
  const int64_t now = s.value("now", int64_t{0});
  const std::string overall = FieldText(s, "state");
  std::string out;
  // Only an initial capacity that saves repeated growth; the page may be longer.
  out.reserve(32 * 1024);
  // The raw strings end at the first closing parenthesis followed by a double quote, so that pair
  // must not occur inside the markup or style.
  out += R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Agent status: )" + HtmlEscape(overall) + R"(</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222;background:#fafafa}
h1{font-size:20px;margin:0 0 8px}h2{font-size:15px;margin:0 0 6px}
.banner{padding:8px 12px;border-radius:4px;margin-bottom:12px;color:#fff}
.banner.ok{background:#2e7d32}.banner.warning{background:#ef6c00}.banner.critical{background:#c62828}
.grid{display:flex;flex-wrap:wrap;gap:12px}
.box{background:#fff;border:1px solid #ddd;border-radius:4px;padding:8px 12px;min-width:300px}
table{border-collapse:collapse}th{text-align:left;font-weight:normal;color:#666;padding:1px 12px 1px 0;vertical-align:top}
td{padding:1px 0}.bad{color:#c62828;font-weight:bold}
.state{padding:0 6px;border-radius:3px;color:#fff;font-size:12px}.state.good{background:#2e7d32}
.state.bad{background:#c62828;color:#fff}.state.warn{background:#ef6c00}.state.off{background:#999}
.charts{display:flex;flex-wrap:wrap;gap:12px;margin-top:12px}
.chart{margin:0;background:#fff;border:1px solid #ddd;border-radius:4px;padding:6px}
.chart figcaption{font-size:13px;margin-bottom:2px}.chart small{color:#888}
svg .frame{fill:#f4f6f8;stroke:#ddd}svg .line{fill:none;stroke:#1565c0;stroke-width:1.5}svg .dot{fill:#1565c0}
svg .fail{stroke:#c62828;stroke-width:2}
.axis{display:flex;justify-content:space-between;font-size:11px;color:#888;width:360px}
ul.problems{margin:4px 0 0 18px;padding:0}
</style></head><body>
)";
  out += "<h1>Agent on " + HtmlEscape(FieldText(s, "ip")) + "</h1>\n";
  // The state doubles as a CSS class: the words from LevelName must match the .banner rules above
  // for the banner to get its colour.
  out += "<div class=\"banner " + HtmlEscape(overall) + "\" id=\"overall\" data-state=\"" + HtmlEscape(overall) +
         "\"><b>" + HtmlEscape(overall == "ok" ? "OK" : overall == "warning" ? "WARNING" : "CRITICAL") + "</b>";
  // The conditional yields a temporary, either a copy of the list or an empty array, and the const
  // reference keeps it alive until the function returns. The contains() test is needed because
  // indexing a const object requires the key to exist.
  const auto& problems = s.contains("problems") ? s["problems"] : Json::array();
  if (problems.empty()) {
    out += " – nothing to report";
  } else {
    out += "<ul class=\"problems\">";
    for (const auto& p : problems) out += "<li>" + HtmlEscape(p.get<std::string>()) + "</li>";
    out += "</ul>";
  }
  out += "</div>\n<div class=\"grid\">\n";

  out += "<section class=\"box\" id=\"agent\"><h2>Agent</h2><table>\n";
  out += row("version", FieldText(s, "version"));
  out += row("pid", FieldText(s, "pid"));
  out += row("started", when(s.value("startTime", Json(0)), now));
  out += row("configuration", FieldText(s, "config"));
  const Json proc = s.value("process", Json::object());
  // Decimal units: 52428800 bytes show as "52.4MB" here, while the status command prints the same
  // figure as 50 MiB.
  out += row("resident memory", shortNum(proc.value("rssBytes", 0.0)) + "B");
  out += row("threads", FieldText(proc, "threads"));
  out += row("CPU time", num(proc.value("cpuSeconds", 0.0), "%.2f") + " s");
  out += "</table></section>\n";

  const Json dest = s.value("destinations", Json::object());
  out += destinationSection("main", dest.value("main", Json::object()), now);
  out += destinationSection("gray", dest.value("gray", Json::object()), now);

  const Json hb = s.value("heartbeat", Json::object());
  // Gather has already decided whether the heartbeat is failing; the page only colours by it, so
  // an error from before the last success is listed without red.
  const bool hbBad = hb.value("failing", false);
  out += "<section class=\"box\" id=\"heartbeat\"><h2>Heartbeat " + stateCell(hbBad ? "failing" : "ok") +
         "</h2><table>\n";
  out += row("instance", FieldText(hb, "instance").empty() ? "none known" : FieldText(hb, "instance"));
  out += row("last success", when(hb.value("lastSuccess", Json(0)), now), hbBad);
  out += row("last error", FieldText(hb, "lastError").empty() ? "none" : FieldText(hb, "lastError"), hbBad);
  out += "</table></section>\n";

  const Json zk = s.value("zookeeper", Json::object());
  const bool zkUp = zk.value("connected", false);
  std::string servers;
  for (const auto& v : zk.value("servers", Json::array())) servers += (servers.empty() ? "" : ", ") + v.get<std::string>();
  out += "<section class=\"box\" id=\"zookeeper\"><h2>ZooKeeper " + stateCell(zkUp ? "connected" : "disconnected") +
         "</h2><table>\n";
  out += row("servers", servers.empty() ? "none" : servers, !zkUp);
  // Gather adds `server` only when there is a session, so the row depends on the same condition.
  if (zkUp) out += row("connected to", FieldText(zk, "server"));
  out += "</table></section>\n";

  const Json pol = s.value("policy", Json::object());
  const std::string pull = FieldText(pol, "lastPullResult");
  // An empty result means that no pull has been recorded yet, which is not a failure; Gather
  // applies the same rule when it judges the policy.
  const bool pullBad = !pull.empty() && pull != "ok";
  out += "<section class=\"box\" id=\"policy\"><h2>Policy " + stateCell(pullBad ? "failing" : "ok") + "</h2><table>\n";
  out += row("source", FieldText(pol, "source"));
  out += row("last pull", when(pol.value("lastPull", Json(0)), now) + (pull.empty() ? "" : ": " + pull), pullBad);
  for (const auto& p : pol.value("plugins", Json::array())) {
    const std::string res = FieldText(p, "result");
    // A plugin result other than "ok" turns its own row red but does not affect the banner, since
    // Judge does not look at plugins.
    out += row("plugin " + FieldText(p, "script"),
               res.empty() ? "not run yet" : res + ", " + when(p.value("lastRun", Json(0)), now),
               !res.empty() && res != "ok");
  }
  out += "</table></section>\n";

  const Json kl = s.value("kernelLog", Json::object());
  out += "<section class=\"box\" id=\"kernellog\"><h2>Kernel log</h2><table>\n";
  // A stopped reader is red only together with an error text; stopped without one is shown as
  // normal.
  out += row("state", FieldText(kl, "state"), FieldText(kl, "state") == "stopped" && !FieldText(kl, "error").empty());
  if (!FieldText(kl, "path").empty()) out += row("source", FieldText(kl, "path"));
  if (!FieldText(kl, "error").empty()) out += row("error", FieldText(kl, "error"), true);
  out += "</table></section>\n</div>\n";

  out += "<div class=\"charts\">\n";
  // Percentages get a fixed scale up to 100, so the height of the line means the same on each
  // load. The 0 in the calls below scales a chart to its own largest value.
  out += ChartSvg(Info(kCpu), history.Values(kCpu), 100);
  out += ChartSvg(Info(kMem), history.Values(kMem), 100);
  out += ChartSvg(Info(kLoad), history.Values(kLoad), 0);
  out += ChartSvg(Info(kNetIn), history.Values(kNetIn), 0);
  out += ChartSvg(Info(kNetOut), history.Values(kNetOut), 0);
  // Failed deliveries have no chart of their own; they become the red marks on this one.
  out += ChartSvg(Info(kDelivered), history.Values(kDelivered), 0, history.Values(kFailures));
  out += "</div>\n";
  out += "<p><small>Generated " + HtmlEscape(common::RFC3339(now)) +
         "; one point every 10 s. The same facts as JSON: <a href=\"/api/status\">/api/status</a>.</small></p>\n";
  // The reload interval equals the length of a history slot, so a reload can show a new point.
  out += "<script>setTimeout(function(){location.reload()},10000)</script>\n</body></html>\n";
  return out;
}

}  // namespace agent::status
