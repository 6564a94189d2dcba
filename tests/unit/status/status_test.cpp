// The overall state, the hour of history, the charts and the check's summary.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "agent/status/check.h"
#include "agent/status/history.h"
#include "agent/status/page.h"
#include "agent/status/status.h"

using namespace agent::status;
using State = agent::delivery::Destination::State;

namespace {

// Counts matches that do not overlap, since each search resumes after the previous match. The
// searched text must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Each row names only the facts that differ from the defaults, and the first row pins that the
// defaults mean all is well. Trouble with main delivery is critical; gray delivery, spool,
// heartbeat and policy only warn. An empty error text drops the colon as well. Sizes are scaled by
// 1024, so 3 << 20 bytes reads 3.0 MiB.
TEST(Judge, LevelAndProblemsFromTheFacts) {
  struct Case {
    const char* name;
    Facts facts;
    Level want;
    std::vector<std::string> problems;
  } cases[] = {
      {"all well", {}, Level::Ok, {}},
      {"gray off is no problem", {.gray = State::Off}, Level::Ok, {}},
      {"main failing", {.main = State::Failing, .mainError = "refused"}, Level::Critical, {"main delivery failing: refused"}},
      {"main in back-off", {.main = State::Backoff}, Level::Critical, {"main delivery backoff"}},
      {"gray failing", {.gray = State::Failing, .grayError = "timeout"}, Level::Warning, {"gray delivery failing: timeout"}},
      {"gray in back-off", {.gray = State::Backoff}, Level::Warning, {"gray delivery backoff"}},
      {"one spool file", {.spoolFiles = 1, .spoolBytes = 10}, Level::Warning, {"spool holds 1 file (10 B)"}},
      {"spool files", {.spoolFiles = 3, .spoolBytes = 3 << 20}, Level::Warning, {"spool holds 3 files (3.0 MiB)"}},
      {"heartbeat", {.heartbeatFailing = true, .heartbeatError = "no server"}, Level::Warning, {"heartbeat failing: no server"}},
      {"policy", {.policyFailing = true, .policyResult = "plugins: down"}, Level::Warning,
       {"policy pull failing: plugins: down"}},
      {"critical stays critical with warnings after it",
       {.main = State::Failing, .gray = State::Failing, .spoolFiles = 2, .spoolBytes = 2048},
       Level::Critical,
       {"main delivery failing", "gray delivery failing", "spool holds 2 files (2.0 KiB)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Judge(c.facts);
    // Levels are compared by name so that a mismatch prints words.
    EXPECT_EQ(LevelName(v.level), std::string(LevelName(c.want)));
    // The order of the problems counts too: main, then gray, then spool.
    EXPECT_EQ(v.problems, c.problems);
  }
}

// Gives every series the same value, so one expected number per slot can be checked against all
// series.
History::Point point(float v) {
  History::Point p;
  p.fill(v);
  return p;
}

// A slot is ten seconds and the history keeps 360 of them. A point at t0 is 359 slots back once t0
// + 3590 is recorded, which makes it the oldest one kept; at t0 + 3600 it would be 360 back and
// has dropped out.
TEST(History, SlotsOfTenSecondsForOneHour) {
  constexpr int64_t t0 = 1700000000;  // a slot start
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, float>> records;  // (time, value)
    int64_t newestStart;
    std::vector<std::pair<int, float>> want;  // (index from the end, value); NaN: empty
  } cases[] = {
      {"one point is the newest", {{t0, 1}}, t0, {{0, 1}, {1, NAN}}},
      {"same slot replaces", {{t0, 1}, {t0 + 9, 2}}, t0, {{0, 2}, {1, NAN}}},
      {"older slot ignored", {{t0, 1}, {t0 - 10, 5}}, t0, {{0, 1}, {1, NAN}}},
      {"a skipped slot is empty", {{t0, 1}, {t0 + 20, 3}}, t0 + 20, {{0, 3}, {1, NAN}, {2, 1}}},
      {"an hour later the old point is gone",
       {{t0, 1}, {t0 + 3600, 2}}, t0 + 3600, {{0, 2}, {359, NAN}}},
      {"just under an hour it is still there",
       {{t0, 1}, {t0 + 3590, 2}}, t0 + 3590, {{0, 2}, {359, 1}}},
      {"a gap longer than the hour empties every slot",
       {{t0, 1}, {t0 + 10, 1}, {t0 + 7200, 4}}, t0 + 7200, {{0, 4}, {1, NAN}, {358, NAN}, {359, NAN}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    // The order of the records matters: one that falls in a slot older than the newest is ignored,
    // not filed into its place.
    for (auto [t, v] : c.records) h.Record(t, point(v));
    int64_t newest = 0;
    for (int s = 0; s < kSeriesCount; ++s) {
      auto values = h.Values(static_cast<Series>(s), &newest);
      ASSERT_EQ(values.size(), static_cast<size_t>(History::kPoints));
      for (auto [fromEnd, want] : c.want) {
        // Values run from oldest to newest, so an offset of 0 from the end is the newest slot and
        // 359 is the first element.
        float got = values[values.size() - 1 - fromEnd];
        // NaN is unequal to itself, so an empty slot needs its own check.
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << "series " << s << " at -" << fromEnd << ": " << got;
        else EXPECT_EQ(got, want) << "series " << s << " at -" << fromEnd;
      }
    }
    // The reported time is the start of the slot, not the time of the record: a point at t0 + 9
    // still gives t0.
    EXPECT_EQ(newest, c.newestStart);
  }
}

TEST(History, SeriesAreKeptApartAndEmptyBeforeTheFirstPoint) {
  History h;
  // Starts at -1 so that the 0 expected below proves that Values wrote it.
  int64_t newest = -1;
  auto empty = h.Values(kCpu, &newest);
  EXPECT_EQ(newest, 0);
  for (float v : empty) EXPECT_TRUE(std::isnan(v));
  History::Point p;
  // A different value for each series, so that a swapped or shared index would show.
  for (int s = 0; s < kSeriesCount; ++s) p[s] = static_cast<float>(s * 10);
  h.Record(1700000005, p);
  for (int s = 0; s < kSeriesCount; ++s) EXPECT_EQ(h.Values(static_cast<Series>(s)).back(), s * 10.0f);
}

// Two or more neighbouring points form a polyline and a point between gaps becomes a circle, so
// {NAN, 2, NAN, 3, 4} gives one of each. Only marks above zero count as failures: {0, 2, NAN, 1}
// gives two.
TEST(Chart, RunsOfPointsAreLinesAndFailuresAreMarked) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<float> marks;
    size_t lines, dots, fails;
  } cases[] = {
      {"nothing yet", std::vector<float>(360, NAN), {}, 0, 0, 0},
      {"one run", {1, 2, 3, 4}, {}, 1, 0, 0},
      {"a gap splits the line", {1, 2, NAN, 3, 4}, {}, 2, 0, 0},
      {"a lone point is a dot", {NAN, 2, NAN, 3, 4}, {}, 1, 1, 0},
      {"failures above zero are marked", {5, 5, 5, 5}, {0, 2, NAN, 1}, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string svg = ChartSvg(Info(kDelivered), c.values, 0, c.marks);
    EXPECT_EQ(count(svg, "<polyline"), c.lines) << svg;
    EXPECT_EQ(count(svg, "<circle"), c.dots) << svg;
    EXPECT_EQ(count(svg, "class=\"fail\""), c.fails) << svg;
    // The chart is drawn and labelled even when it has no values at all.
    EXPECT_EQ(count(svg, "data-series=\"delivered\""), 1u);
  }
}

// SVG y coordinates grow downwards, so the values 0 to 100 map to 79 down to 1, a height of 78.
// The value 50 therefore lies at 79 - 39 = 40.
TEST(Chart, ValuesStayInsideTheBox) {
  // A fixed top of 100: a value above it is drawn at the top, none below the bottom edge.
  std::string svg = ChartSvg(Info(kCpu), {0, 50, 100, 250}, 100);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("points=\"([^\"]*)\"")));
  std::string pts = m[1];
  // The second group admits a minus sign, so a point drawn above the box is still read and then
  // fails on its value.
  std::regex pair("([0-9.]+),([-0-9.]+)");
  std::vector<double> ys;
  for (auto it = std::sregex_iterator(pts.begin(), pts.end(), pair); it != std::sregex_iterator(); ++it)
    ys.push_back(std::stod((*it)[2]));
  // Must stop the test here, because the checks below index into ys.
  ASSERT_EQ(ys.size(), 4u);
  EXPECT_DOUBLE_EQ(ys[0], 79);  // 0 at the bottom
  EXPECT_DOUBLE_EQ(ys[2], 1);   // 100 at the top
  EXPECT_DOUBLE_EQ(ys[3], 1);   // clipped
  EXPECT_NEAR(ys[1], 40, 0.01);
}

// Builds the status object that the summary and page tests share. The overall state is independent
// of the destinations: main stays ok unless a test overwrites it. Gray carries nothing but its
// state, so readers have to cope with the absent fields.
Json statusObject(const std::string& state, std::vector<std::string> problems = {}) {
  Json s;
  s["state"] = state;
  s["problems"] = problems;
  s["now"] = 1700000100;
  s["version"] = "2.3.5";
  s["pid"] = 42;
  s["destinations"]["main"] = {{"state", "ok"}, {"spoolFiles", 2}, {"spoolBytes", 100}, {"queued", 7},
                               {"lastDelivered", 1700000090}};
  s["destinations"]["gray"] = {{"state", "off"}};
  s["process"] = {{"rssBytes", 1 << 20}, {"threads", 9}, {"cpuSeconds", 1.5}};
  return s;
}

// The exit codes are 0 for ok, 1 for warning, 2 for critical and 3 for any state not recognised.
// Several problems are joined by semicolons on the first line.
TEST(Summary, FirstLineAndExitStatusFollowTheState) {
  struct Case {
    std::string state;
    std::vector<std::string> problems;
    int code;
    std::string firstLine;
  } cases[] = {
      {"ok", {}, 0, "OK - main delivery ok, gray off, spool empty | spool_files=2 spool_bytes=100B queued=7 rss=1048576B threads=9"},
      {"warning", {"spool holds 2 files (100 B)"}, 1, "WARNING - spool holds 2 files (100 B) |"},
      {"critical", {"main delivery failing: down", "spool holds 2 files (100 B)"}, 2,
       "CRITICAL - main delivery failing: down; spool holds 2 files (100 B) |"},
      {"bogus", {}, 3, "UNKNOWN - the agent answered an unknown state \"bogus\" |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string text;
    EXPECT_EQ(Summarize(statusObject(c.state, c.problems), text), c.code);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Rows that end in a bar leave the figures after it unchecked.
    EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
    // The detail line is expected for every state, the unknown one included. Its age is now minus
    // lastDelivered: 1700000100 - 1700000090 = 10 s.
    EXPECT_NE(text.find("\nmain: ok, last delivered 10 s ago, queued 7, spool 2 files / 100 bytes"), std::string::npos)
        << text;
  }
}

TEST(Page, ShowsTheStateAndEscapesWhatItQuotes) {
  Json s = statusObject("critical", {"main delivery failing: <script>alert(1)</script>"});
  s["destinations"]["main"]["state"] = "failing";
  History h;
  std::string page = RenderPage(s, h);
  EXPECT_NE(page.find("id=\"overall\" data-state=\"critical\""), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // Goes with the check above: the absence of the raw tag alone would also hold if the problem
  // were not shown at all.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("class=\"state bad\" data-state=\"failing\""), std::string::npos);
  // The history is empty here, yet each of the six charts must appear exactly once.
  for (const char* series : {"cpu", "mem", "load", "netin", "netout", "delivered"})
    EXPECT_EQ(count(page, std::string("data-series=\"") + series + "\""), 1u) << series;
  // Self-contained: nothing is fetched from anywhere.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

}  // namespace
