// The heartbeat instance an agent must pick, computed straight from the ring's definition (20 points
// per member at CRC-32 of "<i><member>", the first point strictly greater than the key's, wrapping),
// to hold the ring implementation to.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

inline std::string ReferenceRingPick(const std::vector<std::string>& members, const std::string& key) {
  auto crc = [](const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  std::map<uint32_t, std::string> ring;
  for (const auto& m : members)
    for (int i = 0; i < 20; ++i) ring[crc(std::to_string(i) + m)] = m;
  auto it = ring.upper_bound(crc(key));
  return it == ring.end() ? ring.begin()->second : it->second;
}

}  // namespace testsupport
