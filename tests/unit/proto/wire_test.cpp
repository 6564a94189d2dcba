/*
 * Pins the protobuf encoding of the messages to exact bytes, so that a changed field number or
 * type fails here before it breaks the exchange with a peer. Each test parses or serializes a
 * message and compares it with a string put together by the bytes helper.
 */
#include <gtest/gtest.h>

#include "namesrv.pb.h"
#include "telvar3.pb.h"

namespace {
// Takes ints so that 0x00 and 0xFF can be listed; a zero byte in a plain C string would end it
// early.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
// 0x0A is field 1 as text, 8 bytes long, and 0x50 is field 10 as a varint. C0 3E carries 7 bits
// per byte, low part first: 0x40 + 0x3E * 128 = 64 + 7936 = 8000.
const std::string kNode = bytes({0x0A, 0x08, '1', '0', '.', '0', '.', '0', '.', '1', 0x50, 0xC0, 0x3E});
}  // namespace

TEST(NameNodeContent, ExampleBytesBothWays) {
  kaltro::namesrv::NameNodeContent n;
  ASSERT_TRUE(n.ParseFromString(kNode));
  EXPECT_EQ(n.ip(), "10.0.0.1");
  EXPECT_EQ(n.port(), 8000u);
  EXPECT_FALSE(n.has_reserved());

  kaltro::namesrv::NameNodeContent out;
  out.set_ip("10.0.0.1");
  out.set_port(8000);
  EXPECT_EQ(out.SerializeAsString(), kNode);
}

TEST(NameNodeContent, RequiredFieldsAndUnknownFields) {
  // Both fields are required, so parsing fails when one is absent. Presence counts and not the
  // value: port 0 that is written out is accepted. The truncated row announces 8 bytes of text but
  // has only 3.
  struct Case {
    const char* what;
    std::string data;
    bool ok;
    std::string ip;
    uint32_t port;
  } cases[] = {
      {"empty", "", false, "", 0},
      {"ip only", bytes({0x0A, 0x01, '1'}), false, "", 0},
      {"port only", bytes({0x50, 0x01}), false, "", 0},
      {"port 0 present", bytes({0x0A, 0x01, '1', 0x50, 0x00}), true, "1", 0},
      // field 30 as a varint (tag 0xF0 0x01) and as a text (tag 0xF2 0x01)
      {"unknown field 30", kNode + bytes({0xF0, 0x01, 0x07, 0xF2, 0x01, 0x02, 'h', 'i'}), true, "10.0.0.1", 8000},
      {"reserved kept", kNode + bytes({0xA2, 0x01, 0x02, 0x00, 0xFF}), true, "10.0.0.1", 8000},
      {"truncated", kNode.substr(0, 5), false, "", 0},
  };
  for (auto& c : cases) {
    kaltro::namesrv::NameNodeContent n;
    EXPECT_EQ(n.ParseFromString(c.data), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(n.ip(), c.ip) << c.what;
    EXPECT_EQ(n.port(), c.port) << c.what;
    EXPECT_EQ(n.ip() + ":" + std::to_string(n.port()), c.ip + ":" + std::to_string(c.port));
  }
  kaltro::namesrv::NameNodeContent r;
  ASSERT_TRUE(r.ParseFromString(kNode + bytes({0xA2, 0x01, 0x02, 0x00, 0xFF})));
  // The field, number 20 with the tag A2 01, holds raw bytes, so the zero byte must not shorten
  // it.
  EXPECT_EQ(r.reserved(), bytes({0x00, 0xFF}));
}

TEST(MetricValueWire, ZeroFieldsAreNotEncoded) {
  telvar3::TransferRequest_MetricValue m;
  m.set_metric("m");
  m.set_endpoint("e");
  EXPECT_EQ(m.SerializeAsString(), bytes({0x22, 0x01, 'm', 0x2A, 0x01, 'e'}));  // fields 4 and 5 only
  // The fields are written by number and not in the order they are set here, so the tags (0x32)
  // come before the value (0x39). The value 1.0 is a little-endian double that ends in F0 3F.
  m.set_value(1.0);
  m.set_timestamp(1);
  m.set_metrictype("g");
  m.set_frequency(60);
  m.set_tags("t");
  EXPECT_EQ(m.SerializeAsString(), bytes({0x22, 0x01, 'm', 0x2A, 0x01, 'e', 0x32, 0x01, 't', 0x39, 0, 0, 0, 0, 0, 0,
                                          0xF0, 0x3F, 0x40, 0x01, 0x4A, 0x01, 'g', 0x50, 0x3C}));
  telvar3::TransferRequest_MetricValue back;
  // Fields missing from the input read as zero or empty, so a receiver cannot tell them from
  // fields that were set to zero.
  ASSERT_TRUE(back.ParseFromString(bytes({0x22, 0x01, 'm'})));
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
  EXPECT_EQ(back.frequency(), 0);
}

// An answer with all fields at zero encodes to no bytes at all, so empty input must parse as
// success.
TEST(TransferResponseWire, EmptyIsAValidAllZeroAnswer) {
  telvar3::TransferResponse r;
  ASSERT_TRUE(r.ParseFromString(""));
  EXPECT_EQ(r.total(), 0);
  EXPECT_EQ(r.invalid(), 0);
  EXPECT_EQ(r.latency(), 0);
  EXPECT_EQ(r.message(), "");
  EXPECT_EQ(r.sessionid(), "");
}

TEST(AgentPluginsResponseWire, PackedAndUnpackedPortsDecodeAlike) {
  telvar3::AgentPluginsResponse packed, unpacked;
  // field 11: packed (wire type 2) and one tag per element (wire type 0); 8000 is the varint C0 3E.
  ASSERT_TRUE(packed.ParseFromString(bytes({0x5A, 0x04, 0x50, 0xC0, 0x3E, 0x01})));
  ASSERT_TRUE(unpacked.ParseFromString(bytes({0x58, 0x50, 0x58, 0xC0, 0x3E, 0x58, 0x01})));
  std::vector<uint32_t> want = {80, 8000, 1};
  EXPECT_EQ(std::vector<uint32_t>(packed.ports().begin(), packed.ports().end()), want);
  EXPECT_EQ(std::vector<uint32_t>(unpacked.ports().begin(), unpacked.ports().end()), want);
  // This side always writes the packed form.
  EXPECT_EQ(unpacked.SerializeAsString(), bytes({0x5A, 0x04, 0x50, 0xC0, 0x3E, 0x01}));
}
