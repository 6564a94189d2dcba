#include "agent/http/budget.h"

#include <algorithm>

#include "agent/http/answer.h"

namespace agent::http {

bool MemoryBudget::Take(uint64_t bytes, uint64_t capacity, std::chrono::milliseconds wait, uint64_t& taken,
                        bool remote, uint64_t request) {
  const uint64_t remoteCapacity = capacity - LoopbackShare(capacity);
  const uint64_t want = std::min(bytes, remote ? remoteCapacity : capacity);
  // Room, left to an older request that waits for it: small takes of younger requests would
  // otherwise keep the older one's larger take from ever fitting. A loopback request leaves room only
  // to older loopback ones, as the loopback share is its own.
  auto room = [&] {
    if (inUse_ + want > capacity || (remote && remoteInUse_ + want > remoteCapacity)) return false;
    const auto& older = remote ? waiting_ : waitingLoopback_;
    return request == 0 || older.empty() || *older.begin() >= request;
  };
  std::unique_lock lk(mu_);
  if (!room()) {
    if (request != 0) {
      waiting_.insert(request);
      if (!remote) waitingLoopback_.insert(request);
    }
    bool got = false;
    for (int waits = 0; !(got = freed_.wait_for(lk, wait, room));) {
      const bool oldest = request != 0 && !holders_.empty() && *holders_.begin() == request;
      if (!oldest || ++waits >= kOldestWaits) break;
    }
    if (request != 0) {
      waiting_.erase(request);
      waitingLoopback_.erase(request);
    }
    freed_.notify_all();  // younger requests that left room to this one look again
    if (!got) return false;
  }
  inUse_ += want;
  if (remote) remoteInUse_ += want;
  if (request != 0 && want > 0) holders_.insert(request);
  taken = want;
  return true;
}

void MemoryBudget::Give(uint64_t bytes, bool remote, uint64_t request) {
  {
    std::lock_guard lk(mu_);
    if (request != 0) holders_.erase(request);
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
