#include <gtest/gtest.h>

#include "agent/rpc/channel.h"
#include "agent/rpc/grpc_wire.h"

namespace {

using namespace std::chrono_literals;
using agent::rpc::StatusCode;
namespace wire = agent::rpc::wire;

TEST(GrpcTimeout, AtMostEightDigitsNeverShorter) {
  const struct {
    std::chrono::nanoseconds in;
    const char* out;
  } cases[] = {
      {0ns, "0n"},
      {-5ms, "0n"},
      {1ns, "1n"},
      {99999999ns, "99999999n"},
      {100000000ns, "100000u"},
      {100000001ns, "100001u"},  // rounded up, never shorter
      {5s, "5000000u"},
      {100s, "100000m"},
      {100001ms + 1ns, "100002m"},
      {48h, "172800S"},
      {30000h, "1800000M"},
      {2000000h, "2000000H"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::FormatTimeout(c.in), c.out) << c.in.count();
}

TEST(GrpcMessage, PercentDecoding) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"100%25 sure", "100% sure"},
      {"gr%C3%BC%c3%9f", "gr\xc3\xbc\xc3\x9f"},
      {"bad %zz stays", "bad %zz stays"},
      {"cut %2", "cut %2"},
      {"end %", "end %"},
      {"%0A", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::PercentDecode(c.in), c.out) << c.in;
}

TEST(HttpStatus, MapsAsGrpcDoes) {
  const struct {
    int http;
    StatusCode code;
  } cases[] = {{400, StatusCode::INTERNAL},          {401, StatusCode::UNAUTHENTICATED},
               {403, StatusCode::PERMISSION_DENIED}, {404, StatusCode::UNIMPLEMENTED},
               {429, StatusCode::UNAVAILABLE},       {502, StatusCode::UNAVAILABLE},
               {503, StatusCode::UNAVAILABLE},       {504, StatusCode::UNAVAILABLE},
               {500, StatusCode::UNKNOWN},           {302, StatusCode::UNKNOWN}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<StatusCode>(wire::FromHttpStatus(c.http)), c.code) << c.http;
}

TEST(Target, HostAndPort) {
  const struct {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {{"10.0.0.1:8433", true, "10.0.0.1", 8433},
               {"[fe80::1]:65535", true, "fe80::1", 65535},
               {"name.example:1", true, "name.example", 1},
               {"10.0.0.1", false, "", 0},
               {"10.0.0.1:0", false, "", 0},
               {"10.0.0.1:65536", false, "", 0},
               {":80", false, "", 0},
               {"[]:80", false, "", 0},
               {"[::1]80", false, "", 0},
               {"fe80::1:80", false, "", 0},
               {"h:+80", false, "", 0},
               {"h:000080", false, "", 0}};
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(wire::SplitTarget(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
