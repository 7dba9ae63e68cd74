// Fuzzes the command-line reader: any argument list ends in options, help
// or an error with a text. The list is bounded by the kernel's argument
// limit; the reader is one pass without recursion.
//
// Input: the arguments, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "src/cmd/quorvane/options.h"

namespace {

constexpr size_t kMaxInput = 16 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (;;) {
    const size_t nul = input.find('\0');
    args.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  namespace cmd = quorvane::cmd::quorvane;
  const cmd::ParsedOptions parsed = cmd::ParseOptions(args);
  if (parsed.outcome == cmd::ParsedOptions::Outcome::kError &&
      parsed.error.empty()) {
    std::abort();
  }
  return 0;
}
