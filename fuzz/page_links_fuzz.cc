// Fuzzes what a paged poll reads from a peer: the input is a base address,
// a next address and a JSON Pointer, split at NUL. Reference resolution
// and the origin check never crash, an accepted address passes the check
// again against itself, and the pointer look-up never crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json/parse.h"
#include "src/base/url.h"
#include "src/source/pages.h"
#include "src/source/poll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (16 << 10)) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\0');
  const std::string_view base_addr = input.substr(0, a);
  const std::string_view rest =
      a == std::string_view::npos ? std::string_view() : input.substr(a + 1);
  const size_t b = rest.find('\0');
  const std::string_view next = rest.substr(0, b);
  const std::string_view pointer =
      b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  auto base_url = quorvane::base::ParseURL(base_addr);
  auto next_url = quorvane::base::ParseURL(next);
  if (base_url.ok() && next_url.ok()) {
    (void)base_url->ResolveReference(*next_url).String();
  }
  auto same = quorvane::source::SameOrigin(base_addr, next);
  if (same.ok()) {
    auto again = quorvane::source::SameOrigin(*same, *same);
    if (!again.ok()) std::abort();
  }
  static const quorvane::base::json::Value doc = *quorvane::base::json::Parse(
      R"({"a":[1,{"b":null}],"":{"~/":2},"s":"x"})");
  (void)quorvane::source::JsonPath(doc, pointer);
  return 0;
}
