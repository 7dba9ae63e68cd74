// Fuzzes the regular-expression splitter and key=value splitting: any pair
// of patterns over any text ends, and every part is a slice of the text.
//
// Input: two bytes give the lengths of the field and the value pattern,
// which follow; the rest is the text.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "src/base/kv/kv.h"

namespace {

constexpr size_t kMaxInput = 16 << 10;

void CheckParts(const re2::RE2& re, std::string_view text, int n) {
  for (std::string_view part : quorvane::base::kv::RegexpSplit(re, text, n)) {
    if (part.data() < text.data() ||
        part.data() + part.size() > text.data() + text.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t field_len = std::min<size_t>(data[0], size - 2);
  const size_t value_len = std::min<size_t>(data[1], size - 2 - field_len);
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  const re2::RE2 field(input.substr(2, field_len), opts);
  const re2::RE2 value(input.substr(2 + field_len, value_len), opts);
  if (!field.ok() || !value.ok()) return 0;
  const std::string_view text = input.substr(2 + field_len + value_len);
  CheckParts(field, text, -1);
  CheckParts(value, text, 2);
  const std::set<std::string, std::less<>> include = {
      "a", "b", "k", std::string(text.substr(0, 2))};
  (void)quorvane::base::kv::KVSplit(
      text, include, field, value,
      {.trim_key = " ", .trim_value = ",", .prefix = "p_"});
  return 0;
}
