// The memory that request bodies being read and decoded may hold at once, across every listener
// (`http.body_budget`). A request takes its body's bytes as they arrive, and a handler takes more for
// what decoding builds; all of it is given back once the answer is written. A request that cannot
// have its share within a short wait is answered 503 with Retry-After, and nothing of it is
// applied. A share of the budget is kept for loopback clients: the network's requests together
// hold at most the rest.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace agent::http {

class MemoryBudget {
 public:
  // Takes `bytes` of `capacity` within `wait`: true when taken, with the amount held in `taken`. A
  // request larger than the whole budget takes all of it, so it runs alone rather than never.
  // `remote` (a client off loopback) takes only from what the loopback share leaves. `request`
  // (increasing with the requests' start, 0: none) orders the holders: bodies are taken as they
  // arrive, so requests that all hold part of the budget could wait for each other; the oldest
  // holder waits on (up to kOldestWaits waits) while younger ones give up and give back theirs.
  bool Take(uint64_t bytes, uint64_t capacity, std::chrono::milliseconds wait, uint64_t& taken, bool remote = false,
            uint64_t request = 0);
  // Gives back `bytes`; with `request`, all it held (it no longer counts among the holders).
  void Give(uint64_t bytes, bool remote = false, uint64_t request = 0);
  uint64_t InUse() const;

  static constexpr int kOldestWaits = 15;

 private:
  mutable std::mutex mu_;
  std::condition_variable freed_;
  uint64_t inUse_ = 0;
  uint64_t remoteInUse_ = 0;
  std::set<uint64_t> holders_;          // requests holding part of the budget
  std::set<uint64_t> waiting_;          // requests waiting for room
  std::set<uint64_t> waitingLoopback_;  // those of them from loopback
};

// The part of the budget that only loopback clients may hold: a quarter.
inline uint64_t LoopbackShare(uint64_t capacity) { return capacity / 4; }

// The process's budget.
MemoryBudget& RequestMemory();

// How long a request waits for room before it is answered 503.
inline constexpr std::chrono::milliseconds kBudgetWait{2000};
// Memory a document decoder (a JSON tree, then messages) builds per byte of body, for the bodies
// that are not read in one pass: measured on bodies of small samples, rounded up.
inline constexpr uint64_t kDocumentBytesPerBodyByte = 12;

// Takes `bytes` more for the request being served on this thread, held until its answer is written;
// false when the budget has no room within kBudgetWait (answer with AnswerBusy). Outside a served
// request (a handler called directly) there is nothing to hold and it is always true.
bool TakeRequestMemory(uint64_t bytes);
// The answer to a request refused for want of budget: 503, Retry-After, nothing applied.
void AnswerBusy(httplib::Response& res);

}  // namespace agent::http
