// The transfer service client: batches of samples to the transfer (and gray) service.
#pragma once

#include "agent/funcs/metric.h"
#include "common/status.h"

namespace agent::rpc {

// Delivers a batch to the transfer service over a pooled connection. An empty list is delivered
// without a call. `retry` on: the request line is not logged.
common::Status Update(const agent::funcs::MetricList& values, bool retry);
// Delivers a batch to the gray transfer service.
common::Status UpdateGary(const agent::funcs::MetricList& values);

}  // namespace agent::rpc
