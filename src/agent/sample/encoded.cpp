/*
 * Packs samples one after another into a single byte string as length-prefixed protobuf fields,
 * and reads them back one at a time. The reader accepts only the key that the writer puts before
 * each sample.
 */
#include "agent/sample/encoded.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace agent::sample {

namespace {

using google::protobuf::internal::WireFormatLite;

// The key of the request's sample field: number 3, length-delimited.
constexpr uint32_t kSampleKey = (3u << 3) | WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

}  // namespace

void EncodedSamples::Append(const MetricValue& m) {
  const size_t size = m.ByteSizeLong();
  // Room for the key, 3 * 8 + 2 = 26 and so one byte, and the longest 64-bit varint, ten bytes.
  uint8_t head[1 + 10];
  uint8_t* p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(kSampleKey, head);
  p = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, p);
  const size_t at = wire.size();
  const size_t headLen = static_cast<size_t>(p - head);
  wire.resize(at + headLen + size);
  auto* out = reinterpret_cast<uint8_t*>(wire.data() + at);
  std::copy(head, p, out);
  // Uses the sizes cached by `ByteSizeLong` above, so `m` must not change in between.
  m.SerializeWithCachedSizesToArray(out + headLen);
  ++count;
}

namespace detail {

bool NextSample(const std::string& wire, size_t& pos, MetricValue& out) {
  if (pos >= wire.size()) return false;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data() + pos),
                                            static_cast<int>(wire.size() - pos));
  uint32_t key = 0, len = 0;
  if (!in.ReadVarint32(&key) || key != kSampleKey || !in.ReadVarint32(&len)) return false;
  const size_t start = pos + static_cast<size_t>(in.CurrentPosition());
  if (len > wire.size() - start) return false;
  if (!out.ParseFromArray(wire.data() + start, static_cast<int>(len))) return false;
  // Moves only after a full parse; a failed read leaves `pos` where it was.
  pos = start + len;
  return true;
}

}  // namespace detail

}  // namespace agent::sample
