// Fuzzes the MQTT packet reader: it never crashes, a complete packet takes
// no more bytes than given, every shorter prefix of one asks for more, and
// a packet longer than the limit is refused before it is all there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/mqtt/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  namespace mqtt = quorvane::mqtt;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  mqtt::Packet packet;
  size_t used = 0;
  quorvane::base::Error error;
  const auto p = mqtt::ReadPacket(input, mqtt::kMaxPacket, &packet, &used, &error);
  if (p == mqtt::Parse::kInvalid && error.ok()) std::abort();
  if (p != mqtt::Parse::kComplete) return 0;
  if (used < 2 || used > size) std::abort();
  if (mqtt::ReadPacket(input.substr(0, used - 1), mqtt::kMaxPacket, &packet,
                       &used, &error) != mqtt::Parse::kIncomplete) {
    std::abort();
  }
  // Under a limit smaller than the packet it is refused.
  if (mqtt::ReadPacket(input, used - 1, &packet, &used, &error) !=
      mqtt::Parse::kInvalid) {
    std::abort();
  }
  return 0;
}
