// The metric sample and its constructors.
#pragma once

#include <string>
#include <vector>

#include "telvar3.pb.h"

namespace agent::sample {

using MetricValue = telvar3::TransferRequest_MetricValue;
using MetricList = std::vector<MetricValue>;
// A sample whose value is a text (plugins that report texts); it is delivered at once, never spooled.
using TextMetricValue = telvar3::TransferStringRequest_MetricValue;
using TextMetricList = std::vector<TextMetricValue>;

// Rounds to one decimal the way "%.1f" then parsing back does; NaN and infinities unchanged.
double RoundOneDecimal(double v);

MetricValue NewMetricValue(const std::string& metric, double val, const std::string& metricType,
                           const std::vector<std::string>& tags);
MetricValue GaugeValue(const std::string& metric, double val, const std::vector<std::string>& tags = {});

}  // namespace agent::sample
