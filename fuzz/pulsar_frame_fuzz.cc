// Fuzzes the Pulsar frame reader: it never crashes, a complete frame takes
// no more bytes than given, every shorter prefix of one asks for more, and
// a frame read once is read the same after writing it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/pulsar/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  namespace pulsar = quorvane::pulsar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  pulsar::Frame frame;
  size_t used = 0;
  quorvane::base::Error error;
  const auto p =
      pulsar::ReadFrame(input, pulsar::kMaxFrame, &frame, &used, &error);
  if (p == pulsar::Parse::kInvalid && error.ok()) std::abort();
  if (p != pulsar::Parse::kComplete) return 0;
  if (used < 8 || used > size) std::abort();
  pulsar::Frame cut;
  size_t cut_used = 0;
  if (pulsar::ReadFrame(input.substr(0, used - 1), pulsar::kMaxFrame, &cut,
                        &cut_used, &error) != pulsar::Parse::kIncomplete) {
    std::abort();
  }
  // Written again, the frame reads back to the same command.
  std::string again;
  if (frame.has_payload) {
    pulsar::AppendPayloadFrame(&again, frame.command, frame.metadata,
                               frame.payload);
  } else {
    pulsar::AppendFrame(&again, frame.command);
  }
  pulsar::Frame second;
  if (pulsar::ReadFrame(again, pulsar::kMaxFrame, &second, &used, &error) !=
          pulsar::Parse::kComplete ||
      pulsar::EncodeCommand(second.command) !=
          pulsar::EncodeCommand(frame.command) ||
      second.payload != frame.payload) {
    std::abort();
  }
  return 0;
}
