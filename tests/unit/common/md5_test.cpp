#include <gtest/gtest.h>

#include <string>

#include "common/md5.h"

namespace {

// The test suite of RFC 1321 (A.5), and messages around the padding's edges: 55 bytes still take
// the length in the same block, 56 need a second one, 64 fill a block exactly.
TEST(Md5, ReferenceVectorsAndPaddingEdges) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string("\0\xff\x80", 3), "4fd64cb80c3f86e1e9d0f559af8b370f"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Md5Hex(c.in), c.hex) << "length " << c.in.size();
}

// Feeding a message in pieces of any size gives the digest of the whole: the buffering across
// Update calls is where a hand-written digest usually goes wrong.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  std::string msg;
  for (int i = 0; i < 1000; ++i) msg.push_back(static_cast<char>(i * 7 + 3));
  const std::string whole = common::Md5Hex(msg);
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 999u}) {
    common::Md5 m;
    for (size_t at = 0; at < msg.size(); at += piece) m.Update(std::string_view(msg).substr(at, piece));
    EXPECT_EQ(m.HexFinal(), whole) << "pieces of " << piece;
  }
}

}  // namespace
