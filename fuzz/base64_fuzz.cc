// Fuzzes the base64 decoder against a plain one-symbol-at-a-time decoder:
// the same bytes for every input that decodes, the same error text (and so
// the same offset) for every one that does not. Decoding again what the
// encoder writes gives the input back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/strconv.h"
#include "src/testing/base64_reference.h"
#include "src/testing/same_result.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!quorvane::testing::SameResult(
          quorvane::base::Base64Decode(input),
          quorvane::testing::ReferenceBase64Decode(input))) {
    std::abort();
  }
  const quorvane::base::Result<std::string> again =
      quorvane::base::Base64Decode(quorvane::base::Base64Encode(input));
  if (!again.ok() || *again != input) std::abort();
  return 0;
}
