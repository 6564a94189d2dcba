/*
 * Places each member at kReplicas checksum points on a ring of 32-bit values and finds a key's
 * owner by binary search. Points refer to members by index, and members are only ever appended, so
 * an index stays valid. Building the ring at once or adding the same members one by one in the
 * same order gives the same points. Lookups rely on the points staying sorted with one owner per
 * hash.
 */
#include "agent/rpc/hashring.h"

#include <zlib.h>

#include <algorithm>

namespace agent::rpc {

uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Repeated names are dropped first and the order of first appearance is kept, since that order
// decides who wins a collision.
HashRing::HashRing(const std::vector<std::string>& members) {
  for (const auto& m : members) {
    if (std::find(members_.begin(), members_.end(), m) == members_.end()) members_.push_back(m);
  }
  points_.reserve(members_.size() * kReplicas);
  for (uint32_t idx = 0; idx < members_.size(); ++idx) {
    for (int i = 0; i < kReplicas; ++i) points_.push_back(Point{Crc32(std::to_string(i) + members_[idx]), idx});
  }
  // Stable, so that among colliding points the one added last comes last and is kept.
  std::stable_sort(points_.begin(), points_.end(), [](const Point& a, const Point& b) { return a.hash < b.hash; });
  // Keeps the last point of each run of equal hashes: (5, member 0), (5, member 2), (9, member 1)
  // becomes (5, member 2), (9, member 1).
  std::vector<Point> unique;
  unique.reserve(points_.size());
  for (const auto& p : points_) {
    if (!unique.empty() && unique.back().hash == p.hash) {
      unique.back() = p;
    } else {
      unique.push_back(p);
    }
  }
  points_ = std::move(unique);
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

// With points at 10, 20 and 30, a key hashing to 20 goes to the point at 30, and one hashing to 30
// wraps round to 10. On an empty ring the output is left untouched.
common::Status HashRing::Get(std::string_view key, std::string& member) const {
  if (points_.empty()) return common::Status::Error("empty circle");
  const uint32_t h = Crc32(key);
  auto it = std::upper_bound(points_.begin(), points_.end(), h,
                             [](uint32_t v, const Point& p) { return v < p.hash; });
  if (it == points_.end()) it = points_.begin();
  member = members_[it->member];
  return {};
}

}  // namespace agent::rpc
