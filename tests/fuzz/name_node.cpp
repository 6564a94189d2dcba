// Any bytes as the data of a name-service instance node.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/logger.h"
#include "agent/discovery/nameservice.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  agent::discovery::NameNodeContent rec;
  if (!agent::discovery::DecodeNameNode(bytes, rec).ok()) return 0;
  // A record that decodes carries both required fields and survives its own encoding.
  if (!rec.has_ip() || !rec.has_port()) __builtin_trap();
  agent::discovery::NameNodeContent back;
  if (!agent::discovery::DecodeNameNode(rec.SerializeAsString(), back).ok()) __builtin_trap();
  if (back.ip() != rec.ip() || back.port() != rec.port() || back.reserved() != rec.reserved()) __builtin_trap();
  agent::discovery::NameContainer c;
  c.SetName("transferns", "/platform/transfer/node", rec);
  std::string ip;
  int port = 0;
  if (!c.GetName("transferns", ip, port).ok() || ip != rec.ip()) __builtin_trap();
  (void)c.String();
  return 0;
}
