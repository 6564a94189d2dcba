// One reading of every collector group, printed by `agent -once` instead of delivered.
#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/collection/collection.h"
#include "agent/config/config.h"
#include "log/logger.h"

namespace agent::collection {

namespace {

// What one collector or sampler logged at ERROR, over one or more calls.
class Errors {
 public:
  void AddAll(const std::vector<std::string>& lines) {
    for (const auto& l : lines) Add(l);
  }
  void Add(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (first_.empty()) first_ = std::move(line);
    ++count_;
  }
  bool Empty() const { return count_ == 0; }
  std::string Text() const {
    if (count_ <= 1) return first_;
    return first_ + " (and " + std::to_string(count_ - 1) + " more)";
  }

 private:
  std::string first_;
  size_t count_ = 0;
};

// The sampler lists, named after their jobs in StartHistory.
std::vector<std::pair<const char*, const std::vector<void (*)()>*>> samplerLists(const HistorySamplers& s) {
  return {{"sampler", &s.EverySecond}, {"sampler.net", &s.Interfaces}, {"sampler.self", &s.Process},
          {"sampler.proc", &s.CommonProcess}};
}

std::string sampleName(const agent::sample::MetricValue& m) {
  return m.tags().empty() ? m.metric() : m.metric() + "{" + m.tags() + "}";
}

}  // namespace

OnceResult CollectOnce(const OnceOptions& opts) {
  OnceResult result;
  auto cfg = agent::config::Config();
  // The daemon collects nothing with transfer off; the one reading follows it.
  if (!cfg->Transfer.Enabled) {
    result.disabled = true;
    return result;
  }
  common::Clock& clock = opts.clock ? *opts.clock : common::DefaultClock();
  HistorySamplers table;
  const HistorySamplers* samplers = opts.samplers;
  if (samplers == nullptr) {
    table = samplerTable();
    samplers = &table;
  }
  const std::vector<Group>& groups = opts.groups.empty() ? Groups() : opts.groups;

  // Two readings of every sampler list, the second one `pause` after that list's own first reading:
  // each list's window is the pause, however long the lists before it take.
  auto lists = samplerLists(*samplers);
  std::vector<Errors> samplerErrors(lists.size());
  std::vector<int64_t> firstAt(lists.size(), 0);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < lists.size(); ++i) {
      if (round == 0) {
        firstAt[i] = clock.MonoMillis();
      } else if (int64_t due = firstAt[i] + opts.pause.count(); clock.MonoMillis() < due) {
        clock.SleepUntilMono(due);
      }
      logging::ErrorCapture capture;
      for (auto f : *lists[i].second)
        if (f) f();
      samplerErrors[i].AddAll(capture.Lines());
    }
  }
  for (size_t i = 0; i < lists.size(); ++i)
    if (!samplerErrors[i].Empty()) result.failures.push_back({"history", lists[i].first, samplerErrors[i].Text()});

  const int64_t tick = clock.NowMillis();
  for (const auto& g : groups) {
    const int64_t sec = IntervalSeconds(g.every, *cfg);
    for (const auto& c : g.collectors) {
      Errors errors;
      agent::sample::MetricList got;
      {
        logging::ErrorCapture capture;
        got = collectPass(sec, {c}, tick, opts.clock);
        errors.AddAll(capture.Lines());
      }
      for (auto& m : got) {
        if (std::isfinite(m.value())) {
          result.samples.push_back(std::move(m));
        } else {
          errors.Add("sample " + sampleName(m) + " has the value " + (std::isnan(m.value()) ? "NaN" : "Inf") +
                     ", which a line cannot hold");
        }
      }
      if (!errors.Empty()) result.failures.push_back({g.name, c.Name, errors.Text()});
    }
  }
  std::stable_sort(result.samples.begin(), result.samples.end(), [](const auto& a, const auto& b) {
    if (a.metric() != b.metric()) return a.metric() < b.metric();
    return a.tags() < b.tags();
  });
  return result;
}

}  // namespace agent::collection
