/*
 * Consistent hashing: Add places kReplicas points per member in a vector kept sorted by CRC-32,
 * and Get binary-searches it for the first point above the key's hash. Points hold indexes into
 * members_, so a member must keep its position once added.
 */
#include "agent/grpc/hashring.h"

#include <zlib.h>

#include <algorithm>

namespace agent::rpc {

uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

void HashRing::Add(const std::string& member) {
  if (std::find(members_.begin(), members_.end(), member) != members_.end()) return;
  const auto idx = static_cast<uint32_t>(members_.size());
  members_.push_back(member);
  for (int i = 0; i < kReplicas; ++i) {
    const uint32_t h = Crc32(std::to_string(i) + member);
    auto it = std::lower_bound(points_.begin(), points_.end(), h,
                               [](const Point& p, uint32_t v) { return p.hash < v; });
    // A colliding point belongs to the member added last, like a map assignment would.
    if (it != points_.end() && it->hash == h) {
      it->member = idx;
    } else {
      points_.insert(it, Point{h, idx});
    }
  }
}

common::Status HashRing::Get(std::string_view key, std::string& member) const {
  if (points_.empty()) return common::Status::Error("empty circle");
  const uint32_t h = Crc32(key);
  auto it = std::upper_bound(points_.begin(), points_.end(), h,
                             [](uint32_t v, const Point& p) { return v < p.hash; });
  // Past the highest point the ring wraps to the lowest. With points at 10 and 20, key hashes 20
  // and 25 both land on 10, since upper_bound skips an equal point.
  if (it == points_.end()) it = points_.begin();
  member = members_[it->member];
  return {};
}

}  // namespace agent::rpc
