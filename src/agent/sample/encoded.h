// Samples held in the transfer request's own wire form: each one is the request's repeated sample
// field (number 3, length-delimited) exactly as a serialised request carries it. A pushed body is
// decoded straight into this form, so that it reaches the transfer service without being held as
// messages in between: the bytes cost less than the JSON they came from.
#pragma once

#include <cstdint>
#include <string>

#include "agent/sample/metric.h"

namespace agent::sample {

struct EncodedSamples {
  std::string wire;  // the samples' fields, in order
  int count = 0;

  // Appends one sample as the request's next sample field.
  void Append(const MetricValue& m);
  // Calls `f(const MetricValue&)` for each of the first `limit` samples (fewer when there are not
  // as many); false when the bytes are not a run of sample fields.
  template <class F>
  bool ForFirst(int limit, F&& f) const;
};

namespace detail {
// Reads the sample field at `pos`, moving `pos` past it; false at the end or on bytes that are not
// a sample field.
bool NextSample(const std::string& wire, size_t& pos, MetricValue& out);
}  // namespace detail

template <class F>
bool EncodedSamples::ForFirst(int limit, F&& f) const {
  size_t pos = 0;
  MetricValue m;
  for (int i = 0; i < limit && pos < wire.size(); ++i) {
    if (!detail::NextSample(wire, pos, m)) return false;
    f(static_cast<const MetricValue&>(m));
  }
  return true;
}

}  // namespace agent::sample
