// What a counting sink keeps instead of the requests: per second of arrival, the calls, samples,
// distinct callers and repeated samples; samples are recognised again by a hash kept for a window
// of their timestamps only, so memory stays bounded however long the sink runs.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

namespace sink {

class Counts {
 public:
  // `window`: seconds of sample timestamps within which a repeat is recognised. `track`: a metric
  // whose timestamps are kept per endpoint (one sample per collection pass), so that a gap in
  // them shows a lost sample.
  Counts(int64_t window, std::string track) : window_(window), track_(std::move(track)) {}

  void Record(const std::string& method, const google::protobuf::Message& req, int64_t nowSec);
  // Writes one line per second that ended before `nowSec` and forgets it:
  // "sec <s> update <calls> samples <n> dup <n> agents <n> alive <calls> alive_agents <n> other <calls>".
  void Flush(FILE* out, int64_t nowSec);
  // Every second still held, the totals, and one "track <endpoint> <ts>,<ts>,..." line per endpoint.
  void Final(FILE* out);

 private:
  struct Second {
    int64_t update = 0, samples = 0, dup = 0, alive = 0, other = 0;
    std::set<std::string> agents, aliveAgents;
  };
  void writeSecond(FILE* out, int64_t sec, const Second& s);

  std::mutex mu_;
  const int64_t window_;
  const std::string track_;
  std::map<int64_t, Second> seconds_;
  std::map<int64_t, std::unordered_set<uint64_t>> seen_;  // by sample timestamp in minutes
  int64_t newestMinute_ = 0;
  std::map<std::string, std::set<int64_t>> tracked_;
  int64_t totalUpdate_ = 0, totalSamples_ = 0, totalDup_ = 0, totalAlive_ = 0;
};

}  // namespace sink
