// The kernel-log collector: one "sys.host.kernel.log" series per keyword rule.
#pragma once

#include "agent/sample/metric.h"

namespace agent::klog {

// Turns the hits gathered since the previous call into samples (value 1 per hit, or one 0 sample for
// a rule without hits) tagged "type=<ShortName>", and empties the hit list. No rules: no samples.
sample::MetricList KernelLog();

}  // namespace agent::klog
