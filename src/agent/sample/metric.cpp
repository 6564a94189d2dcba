/*
 * Builds samples with the value already rounded to one decimal and the tags joined by commas, so
 * {"a=1", "b=2"} becomes "a=1,b=2"; endpoint, timestamp and frequency stay unset.
 */
#include "agent/sample/metric.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace agent::sample {

double RoundOneDecimal(double v) {
  if (std::isnan(v) || std::isinf(v)) return v;
  // The largest double prints as 309 digits, plus sign, point and one decimal, so 512 bytes hold
  // any finite value.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::strtod(buf, nullptr);
}

MetricValue NewMetricValue(const std::string& metric, double val, const std::string& metricType,
                           const std::vector<std::string>& tags) {
  MetricValue m;
  m.set_metric(metric);
  m.set_value(RoundOneDecimal(val));
  m.set_metrictype(metricType);
  if (!tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) joined.push_back(',');
      joined += tags[i];
    }
    m.set_tags(std::move(joined));
  }
  return m;
}

MetricValue GaugeValue(const std::string& metric, double val, const std::vector<std::string>& tags) {
  return NewMetricValue(metric, val, "gauge", tags);
}

}  // namespace agent::sample
