// Fuzzes the text-level JSON reader: the validity check agrees with the
// tree parser on every text that is valid UTF-8 without NUL bytes (but for
// numbers beyond the float range and lone surrogate escapes, which Go's
// validity check accepts), and path queries over any text (valid or not)
// select only bytes of that text.
//
// Input: the first byte is the length of the path, which follows it; the
// rest is the JSON text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json/parse.h"
#include "src/base/json/text.h"
#include "src/base/strconv.h"

namespace {

namespace json = quorvane::base::json;

constexpr size_t kMaxInput = 64 << 10;

void CheckWithin(std::string_view text, const json::RawValue& v) {
  if (!v.exists()) return;
  if (v.raw.data() < text.data() ||
      v.raw.data() + v.raw.size() > text.data() + text.size()) {
    std::abort();
  }
  (void)json::StringValue(v);
  (void)json::StringValue(v, true);
  (void)json::NumberValue(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t path_len = std::min<size_t>(data[0], size - 1);
  const std::string_view path = input.substr(1, path_len);
  const std::string_view text = input.substr(1 + path_len);

  const bool valid = json::ValidText(text);
  // The tree parser refuses invalid UTF-8, which Go's decoder and the text
  // reader accept, ends its input at a NUL byte, and refuses numbers beyond
  // the float range and lone surrogate escapes, which are valid syntax.
  if (quorvane::base::ValidUTF8(text) &&
      text.find('\0') == std::string_view::npos) {
    quorvane::base::Result<json::Value> tree = json::Parse(text);
    if (tree.ok() != valid &&
        (tree.ok() ||
         (tree.error().message().find("overflow") == std::string::npos &&
          tree.error().message().find("surrogate") == std::string::npos))) {
      std::abort();
    }
  }
  CheckWithin(text, json::Query(text, path));
  const json::RawValue first = json::FirstValue(text);
  CheckWithin(text, first);
  json::ForEachMember(first,
                      [&](std::string_view key, const json::RawValue& v) {
                        std::string name;
                        json::AppendUnescaped(&name, key);
                        CheckWithin(text, v);
                        CheckWithin(text, json::FindMember(first, name));
                        return true;
                      });
  json::ForEachElement(first, [&](const json::RawValue& v) {
    CheckWithin(text, v);
    return true;
  });
  CheckWithin(text, json::FindElement(first, -1));
  if (valid) {
    const json::RawValue top = json::ValidatedValue(text);
    if (top.kind != first.kind) std::abort();
  }
  return 0;
}
