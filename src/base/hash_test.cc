/*
 * Checks the hash against fixed values, since keys must agree between processes, and that
 * splitting a text into pieces leaves its hash unchanged.
 */
#include "src/base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::base {
namespace {

TEST(HashTest, Fnv1a64) {
  struct Case {
    const char* label;
    std::vector<std::string> texts;
    uint64_t want;
  };
  const Case cases[] = {
      {"nothing", {}, kFnv1a64Offset},
      {"empty text", {""}, kFnv1a64Offset},
      {"a", {"a"}, 0xaf63dc4c8601ec8cULL},
      {"foobar", {"foobar"}, 0x85944171f73967e8ULL},
      {"texts run together", {"foo", "", "bar"}, 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Fnv1a64Concat(c.texts), c.want);
  }
  // Evaluated by the compiler, so this also proves the function usable in constant expressions.
  static_assert(Fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace quorvane::base
