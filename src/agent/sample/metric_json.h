// The JSON line of one sample, as the spool stores it:
// {"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0","Value":12.3,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60}
#pragma once

#include <string>
#include <string_view>

#include "agent/sample/metric.h"
#include "common/status.h"

namespace agent::sample {

// Keys in field order, empty texts and zero numbers left out, no line feed. A sample whose value
// is NaN or infinite cannot be written: the result is empty.
std::string EncodeMetricLine(const MetricValue& m);
// Appends the same text to `out`; false (nothing appended) for a value that is not finite.
bool AppendMetricLine(std::string& out, const MetricValue& m);

// The same line for a text sample: its keys in field order (Metric, Endpoint, Tags, Value,
// Timestamp), empty texts and a zero timestamp left out. The spool never holds these; the one-shot
// commands print them beside numeric ones.
std::string EncodeMetricLine(const TextMetricValue& m);

// Reads one line into `out` (reset first). Keys match without regard to letter case (an exact key
// and a case variant are taken in document order, the later wins), unknown keys are skipped, null
// leaves a field alone, and a value of the wrong JSON type (a text for Value, a fraction for
// Timestamp) is an error, as is anything that is not one JSON object or null.
common::Status DecodeMetricLine(std::string_view line, MetricValue* out);

}  // namespace agent::sample
