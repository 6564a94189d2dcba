// The status page: one self-contained HTML document (inline style, charts drawn here as inline SVG,
// a few lines of script that reload it every 10 s), readable without the script.
#pragma once

#include <string>

#include "agent/status/history.h"
#include "agent/status/status.h"

namespace agent::status {

// The page for a gathered status object and the history.
std::string RenderPage(const Json& status, const History& history);

// One chart: the values oldest first (NaN: no point) as polylines over a `width` x `height` box,
// the scale from 0 to `top` (the largest value when `top` is 0). `marks`, when not empty, has one
// entry per value; a value above 0 puts a red mark at that place.
std::string ChartSvg(const SeriesInfo& info, const std::vector<float>& values, float top,
                     const std::vector<float>& marks = {});

// The value at `key` as text: strings as they are, other values as JSON, "" when absent or null.
std::string FieldText(const Json& j, const char* key);

// Escapes & < > " ' for HTML text and attributes.
std::string HtmlEscape(const std::string& s);

}  // namespace agent::status
