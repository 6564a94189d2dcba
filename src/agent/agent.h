// The running agent: every long-lived part, built from the loaded configuration and started in
// dependency order, then stopped in the reverse order.
#pragma once

#include <thread>

#include "agent/delivery/destination.h"
#include "agent/delivery/outbox.h"
#include "agent/status/history.h"
#include "agent/status/status.h"
#include "common/scheduler.h"

namespace agent {

class Agent {
 public:
  // The configuration is loaded and the logger is up; nothing starts yet. `sched` runs the
  // periodic work and outlives the agent.
  explicit Agent(common::Scheduler& sched);
  ~Agent();  // Stop()
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts everything: name service, local address, connection pools, the delivery path,
  // samplers, spool resenders, heartbeat, policy, log cleaner, HTTP API, CPU cgroup, collection.
  void Start();
  // The clean stop. First no destination starts a network attempt or a pause any more, so that
  // the calls in flight (a batch, a resend) end together by their deadline; then the parts stop in
  // the reverse order of the start. Collection stops before the outbox, so that what a group held
  // for want of room reaches the spool; the outbox then spools its batch and queue. Idempotent.
  void Stop();

 private:
  // Members in the order they are started; each is stopped before the ones above it.
  common::Scheduler& sched_;
  common::Job reresolve_;
  common::Job sweepTransfer_;
  common::Job sweepHeartbeat_;
  delivery::Destination main_;
  delivery::Destination gray_;
  delivery::Outbox outbox_;
  // The status route's and page's view of the parts above, and the page's last hour.
  status::History history_;
  status::Sources statusSources_;
  common::Job historyJob_;
  common::Job heartbeat_;
  common::Job cleaner_;
  std::jthread http_;
  common::Job ticker_;
  common::Job trim_;
  common::Job resident_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace agent
