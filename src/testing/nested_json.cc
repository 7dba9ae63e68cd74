/*
 * Builds the text in two passes around the innermost 1, without recursion, so depth costs no
 * stack.
 */
#include "src/testing/nested_json.h"

namespace quorvane::testing {

std::string NestedJson(int levels, bool objects) {
  std::string text;
  // Exact size: two object levels take 2 * 6 + 1 = 13 bytes.
  text.reserve(static_cast<size_t>(levels) * (objects ? 6 : 2) + 1);
  for (int i = 0; i < levels; ++i) text += objects ? R"({"a":)" : "[";
  text += "1";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

}  // namespace quorvane::testing
