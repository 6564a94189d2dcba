// What the receive queue and the spool share: the sending calls, the retry counters and the random
// pauses.
#pragma once

#include "agent/grpc/transfer.h"

#include <atomic>
#include <cstdint>
#include <functional>

#include "agent/funcs/metric.h"
#include "common/status.h"

namespace agent::cache {

// The delivery calls. Defaults to the transfer client; tests inject their own.
struct Sender {
  // Delivers a batch to the transfer service; `attempt` is 0 for a first attempt.
  std::function<common::Status(const agent::funcs::MetricList&, int attempt)> Update;
  // Delivers a batch to the gray transfer service.
  std::function<common::Status(const agent::funcs::MetricList&)> UpdateGary;
};
Sender DefaultSender();

// Retries of Update / UpdateGary made since start by the receive queue and the spool resender: the
// transfer client's counters, read by the statistics page and the self-metrics.
using agent::rpc::TransferGrayRetryNum;
using agent::rpc::TransferRetryNum;

// Reseeds the process-wide generator with the current time in nanoseconds and returns a random
// integer from 0 to n - 1 (0 when n < 1).
int64_t RandInt(int64_t n);

}  // namespace agent::cache
