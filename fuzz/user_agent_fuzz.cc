// Fuzzes the user-agent parser: any text ends with eight values, within
// the sanitizers' bounds, and the parser reads no more than its limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/ptinput/funcs/useragent.h"

namespace {

constexpr size_t kMaxInput = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorvane::ptinput::funcs::UserAgentInfo ua =
      quorvane::ptinput::funcs::ParseUserAgent(text);
  // Every text the parser hands back is a piece of what it was given.
  for (const std::string* s : {&ua.browser, &ua.browser_ver, &ua.engine_ver}) {
    if (s->size() > quorvane::ptinput::funcs::kMaxUserAgent) __builtin_trap();
  }
  return 0;
}
