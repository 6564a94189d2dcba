// Placeholder until the pooled transfer client lands: every delivery fails, so batches are
// spooled instead of being reported as delivered.
#include "agent/grpc/transfer.h"

namespace agent::rpc {
common::Status Update(const agent::funcs::MetricList& values, bool) {
  if (values.empty()) return {};
  return common::Status::Error("transfer client not available");
}
common::Status UpdateGary(const agent::funcs::MetricList& values) {
  if (values.empty()) return {};
  return common::Status::Error("transfer client not available");
}
}  // namespace agent::rpc
