// MD5 (RFC 1321), for the digests that name plugin scripts. The agent's own, so that checking a
// script never loads or initialises a cryptographic library: the digest names a file, it guards
// against nothing an attacker controls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

class Md5 {
 public:
  Md5();
  // Adds bytes to the message.
  void Update(const void* data, size_t len);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything added; the object must not be updated afterwards.
  std::array<uint8_t, 16> Final();
  // The digest in lowercase hexadecimal (32 characters).
  std::string HexFinal();

 private:
  void block(const uint8_t* p);
  uint32_t state_[4];
  uint64_t bytes_ = 0;  // message length so far
  uint8_t buf_[64];
  size_t used_ = 0;     // bytes waiting in buf_
};

// The lowercase hexadecimal MD5 of `s`.
std::string Md5Hex(std::string_view s);

}  // namespace common
