// One spool line per sample: a JSON object with the keys Metric, Endpoint, Tags, Value, Timestamp,
// MetricType, Frequency in that order, zero values left out, numbers and escapes written the way the
// platform's other tools write them. Kept in one place so that a shared codec can replace it.
#pragma once

#include <string>
#include <string_view>

#include "agent/funcs/metric.h"

namespace agent::cache {

// Appends the JSON text of `m` to `out` (no line feed). False, with nothing appended, when the value
// is not a finite number.
bool encodeLine(const agent::funcs::MetricValue& m, std::string& out);

// Decodes one line into `m` (keys matched exactly first, else without regard to ASCII letter case;
// unknown keys ignored, null leaves a field unset). False with `err` set when the line is not a JSON
// object or a field has the wrong type.
bool decodeLine(std::string_view line, agent::funcs::MetricValue& m, std::string* err = nullptr);

// Shortest text that reads back to the same double, exponent form below 1e-6 and from 1e21 on.
// Only for finite values.
void appendNumber(double v, std::string& out);
// A JSON string with <, > and & escaped as \u003c, \u003e, \u0026; invalid UTF-8 becomes \ufffd.
void appendString(std::string_view s, std::string& out);

}  // namespace agent::cache
