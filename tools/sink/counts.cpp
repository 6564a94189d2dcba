#include "counts.h"

#include <functional>

#include "telvar3.pb.h"

namespace sink {

namespace {
uint64_t sampleHash(const telvar3::TransferRequest::MetricValue& m) {
  // FNV-1a over the fields that make a sample itself (not its value or type).
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  mix(m.metric());
  mix(m.endpoint());
  mix(m.tags());
  mix(std::to_string(m.timestamp()));
  return h;
}
}  // namespace

void Counts::Record(const std::string& method, const google::protobuf::Message& req, int64_t nowSec) {
  std::lock_guard lk(mu_);
  Second& s = seconds_[nowSec];
  if (method == "/telvar3.Transfer/Update") {
    const auto& r = static_cast<const telvar3::TransferRequest&>(req);
    ++s.update;
    ++totalUpdate_;
    s.agents.insert(r.ip());
    for (const auto& m : r.metricvalues()) {
      ++s.samples;
      ++totalSamples_;
      const int64_t minute = m.timestamp() / 60;
      if (minute > newestMinute_) {
        newestMinute_ = minute;
        // Repeats older than the window are no longer recognised: their hashes go.
        while (!seen_.empty() && seen_.begin()->first < newestMinute_ - window_ / 60) seen_.erase(seen_.begin());
      }
      if (minute >= newestMinute_ - window_ / 60 && !seen_[minute].insert(sampleHash(m)).second) {
        ++s.dup;
        ++totalDup_;
      }
      if (!track_.empty() && m.metric() == track_) tracked_[m.endpoint()].insert(m.timestamp());
    }
  } else if (method == "/telvar3.HeartBeater/HeartbeatAlive") {
    const auto& r = static_cast<const telvar3::HeartbeatAliveRequest&>(req);
    ++s.alive;
    ++totalAlive_;
    s.aliveAgents.insert(r.ip());
  } else {
    ++s.other;
  }
}

void Counts::writeSecond(FILE* out, int64_t sec, const Second& s) {
  std::fprintf(out, "sec %lld update %lld samples %lld dup %lld agents %zu alive %lld alive_agents %zu other %lld\n",
               (long long)sec, (long long)s.update, (long long)s.samples, (long long)s.dup, s.agents.size(),
               (long long)s.alive, s.aliveAgents.size(), (long long)s.other);
}

void Counts::Flush(FILE* out, int64_t nowSec) {
  std::lock_guard lk(mu_);
  while (!seconds_.empty() && seconds_.begin()->first < nowSec) {
    writeSecond(out, seconds_.begin()->first, seconds_.begin()->second);
    seconds_.erase(seconds_.begin());
  }
  std::fflush(out);
}

void Counts::Final(FILE* out) {
  std::lock_guard lk(mu_);
  for (const auto& [sec, s] : seconds_) writeSecond(out, sec, s);
  seconds_.clear();
  std::fprintf(out, "total update %lld samples %lld dup %lld alive %lld\n", (long long)totalUpdate_,
               (long long)totalSamples_, (long long)totalDup_, (long long)totalAlive_);
  for (const auto& [endpoint, stamps] : tracked_) {
    std::fprintf(out, "track %s ", endpoint.c_str());
    bool first = true;
    for (int64_t t : stamps) {
      std::fprintf(out, first ? "%lld" : ",%lld", (long long)t);
      first = false;
    }
    std::fputc('\n', out);
  }
  std::fflush(out);
}

}  // namespace sink
