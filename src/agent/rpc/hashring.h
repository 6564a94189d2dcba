// Consistent-hash ring that maps an agent to one heartbeat server, so one agent keeps talking to
// one server while the set of servers stays the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace agent::rpc {

// CRC-32 (IEEE) of a text.
uint32_t Crc32(std::string_view s);

class HashRing {
 public:
  static constexpr int kReplicas = 20;

  HashRing() = default;
  // A ring of all `members` at once (cheaper than adding them one by one).
  explicit HashRing(const std::vector<std::string>& members);

  // Adds a member with kReplicas points: the checksums of "0"+member ... "19"+member.
  void Add(const std::string& member);
  // The member owning the first point strictly greater than the key's checksum, wrapping to the
  // smallest point. An empty ring is an error.
  common::Status Get(std::string_view key, std::string& member) const;
  bool empty() const { return points_.empty(); }

 private:
  struct Point {
    uint32_t hash;
    uint32_t member;  // index into members_
  };
  std::vector<std::string> members_;
  std::vector<Point> points_;  // sorted by hash, one owner per hash
};

}  // namespace agent::rpc
