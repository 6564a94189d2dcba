// Small pieces of gRPC's HTTP/2 mapping that the channel needs and tests check on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::rpc::wire {

// The grpc-timeout header's value: at most 8 digits and a unit (H, M, S, m, u, n), never shorter
// than `timeout` (rounded up to the unit). A timeout of zero or less is "0n".
std::string FormatTimeout(std::chrono::nanoseconds timeout);

// grpc-message is percent-encoded on the wire; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s);

// The gRPC status code (its number) a call gets from an HTTP status other than 200, as gRPC maps it.
int FromHttpStatus(int httpStatus);

// "host:port", "[v6]:port". False when there is no port, the port is not 1..65535 or the host is empty.
bool SplitTarget(std::string_view target, std::string& host, uint16_t& port);

}  // namespace agent::rpc::wire
