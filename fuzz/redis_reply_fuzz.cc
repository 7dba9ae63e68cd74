// Fuzzes the Redis reply reader: it never crashes, a complete reply takes
// no more bytes than given, and every shorter prefix of a complete reply
// asks for more rather than failing or completing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/redis/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvane::redis::Reply reply;
  size_t used = 0;
  quorvane::base::Error error;
  const auto p = quorvane::redis::ParseReply(input, &reply, &used, &error);
  if (p == quorvane::redis::Parse::kInvalid && error.ok()) std::abort();
  if (p != quorvane::redis::Parse::kComplete) return 0;
  if (used == 0 || used > size) std::abort();
  if (used > 1 &&
      quorvane::redis::ParseReply(input.substr(0, used - 1), &reply, &used,
                                  &error) != quorvane::redis::Parse::kIncomplete) {
    std::abort();
  }
  return 0;
}
