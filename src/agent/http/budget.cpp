#include "agent/http/budget.h"

#include <algorithm>

#include "agent/http/answer.h"

namespace agent::http {

bool MemoryBudget::Take(uint64_t bytes, uint64_t capacity, std::chrono::milliseconds wait, uint64_t& taken,
                        bool remote) {
  const uint64_t remoteCapacity = capacity - LoopbackShare(capacity);
  const uint64_t want = std::min(bytes, remote ? remoteCapacity : capacity);
  std::unique_lock lk(mu_);
  if (!freed_.wait_for(lk, wait, [&] {
        return inUse_ + want <= capacity && (!remote || remoteInUse_ + want <= remoteCapacity);
      }))
    return false;
  inUse_ += want;
  if (remote) remoteInUse_ += want;
  taken = want;
  return true;
}

void MemoryBudget::Give(uint64_t bytes, bool remote) {
  if (bytes == 0) return;
  {
    std::lock_guard lk(mu_);
    inUse_ -= std::min(bytes, inUse_);
    if (remote) remoteInUse_ -= std::min(bytes, remoteInUse_);
  }
  freed_.notify_all();
}

uint64_t MemoryBudget::InUse() const {
  std::lock_guard lk(mu_);
  return inUse_;
}

MemoryBudget& RequestMemory() {
  static MemoryBudget* budget = new MemoryBudget;  // used by serving threads until the process ends
  return *budget;
}

void AnswerBusy(httplib::Response& res) {
  WriteText(res, 503, "busy: request bodies in flight hold the agent's memory budget, retry later\n");
  res.set_header("Retry-After", "1");
}

}  // namespace agent::http
