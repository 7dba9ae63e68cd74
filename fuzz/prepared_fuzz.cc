// Fuzzes the reading of branch payloads: wherever the straight reading of
// the written form takes a text, the general JSON reader reads the same
// value from it, and UnmarshalPrepared always gives what the general reader
// gives (the value or the error text). A value read writes back to a text
// that reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/engine/route.h"
#include "src/testing/same_result.h"

namespace {

namespace engine = quorvane::engine;

constexpr size_t kMaxInput = 256 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<engine::Prepared> fixed =
      engine::prepared_internal::ReadFixedForm(text);
  const quorvane::base::Result<engine::Prepared> general =
      engine::prepared_internal::ReadJson(text);
  const quorvane::base::Result<engine::Prepared> read =
      engine::UnmarshalPrepared(text);
  if (fixed && (!general.ok() || !(*fixed == *general))) std::abort();
  if (!quorvane::testing::SameResult(read, general)) std::abort();
  if (!read.ok()) return 0;
  const quorvane::base::Result<std::string> again =
      engine::MarshalPrepared(*read);
  if (!again.ok()) std::abort();
  const quorvane::base::Result<engine::Prepared> back =
      engine::UnmarshalPrepared(*again);
  if (!back.ok() || !(*back == *read)) std::abort();
  return 0;
}
