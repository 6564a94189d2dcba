// Lookups over the samples a collector returned.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/collectors/gauges.h"
#include "agent/sample/metric.h"

namespace hosttest {

inline std::optional<double> sampleValue(const agent::sample::MetricList& list, const std::string& metric,
                                         const std::string& tags) {
  std::optional<double> found;
  for (const auto& m : list) {
    if (m.metric() == metric && m.tags() == tags) {
      EXPECT_FALSE(found.has_value()) << "duplicate " << metric << " " << tags;
      found = m.value();
    }
  }
  return found;
}

// Metric names of the samples with the given tags, in list order.
inline std::vector<std::string> metricsWithTags(const agent::sample::MetricList& list, const std::string& tags) {
  std::vector<std::string> out;
  for (const auto& m : list)
    if (m.tags() == tags) out.push_back(m.metric());
  return out;
}

inline std::optional<double> gaugeValue(agent::collectors::GaugeFamily& f, const prometheus::Labels& labels) {
  if (!f.Has(labels)) return std::nullopt;
  return f.Add(labels).Value();
}

}  // namespace hosttest
