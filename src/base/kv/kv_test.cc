/*
 * Runs RegexpSplit and KVSplit over tables of patterns and texts. The split rows pin down where
 * cuts fall for empty matches, limits and broken UTF-8; the key/value rows add filtering,
 * trimming, prefixes and repeated keys on top. Rows hold patterns as text, and each loop compiles
 * them just before the call.
 */
#include "src/base/kv/kv.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base::kv {
namespace {

using Parts = std::vector<std::string_view>;
using Pairs = std::map<std::string, std::string>;

// In the "a*" row, the empty match at offset 6 is dropped because the previous match ended there,
// but the one at 7 counts and cuts between the two c's. That makes four parts, so the fifth is the
// whole rest, "cadaaae".
TEST(RegexpSplitTest, Cases) {
  struct Case {
    const char* label;
    const char* re;
    const char* s;
    int n;
    Parts want;
  } cases[] = {
      {"every match", "a", "banana", -1, {"b", "n", "n", ""}},
      {"none", "a", "banana", 0, {}},
      {"one part", "a", "banana", 1, {"banana"}},
      {"two parts", "a", "banana", 2, {"b", "nana"}},
      {"repeats", "z+", "pizza", -1, {"pi", "a"}},
      {"empty matches skip the previous end",
       "a*",
       "abaabaccadaaae",
       5,
       {"", "b", "b", "c", "cadaaae"}},
      {"empty pattern splits runes",
       "",
       "a\xc3\xa9"
       "b",
       -1,
       {"a", "\xc3\xa9", "b"}},
      {"empty-matching pattern ends", "x*", "ab", -1, {"a", "b"}},
      {"empty segments kept", ",", "a,,b,", -1, {"a", "", "b", ""}},
      {"empty text", ",", "", -1, {""}},
      {"empty text, empty pattern", "", "", -1, {}},
      {"first match only", "=", "k=v=w", 2, {"k", "v=w"}},
      {"no match", "=", "kv", 2, {"kv"}},
      {"leading match", "=", "=v", 2, {"", "v"}},
      {"invalid utf8 steps one byte", "", "a\xff", -1, {"a", "\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    re2::RE2 re(c.re);
    // An expression that failed to compile would match nothing, and the row would then fail with a
    // misleading difference.
    ASSERT_TRUE(re.ok());
    // The parts point into c.s, a literal that outlives the comparison, and are compared by
    // content.
    EXPECT_EQ(RegexpSplit(re, c.s, c.n), c.want);
  }
}

// Splitting at the space leaves the comma in "1," unless trim_value removes it. In the prefix row,
// trimming "a" from the key "a" leaves nothing, so that pair is dropped. In the "empty key
// skipped" row the include set holds "", so only the check for an empty key can reject it. With
// field pattern "x*", "a=1" falls into "a", "=" and "1": two have no separator and the third has
// an empty key.
TEST(KVSplitTest, Cases) {
  struct Case {
    const char* label;
    const char* text;
    std::set<std::string, std::less<>> include;
    const char* field;
    const char* value;
    KVSplitOptions opts;
    Pairs want;
  } cases[] = {
      {"defaults",
       "a=1, b=2 c=3",
       {"a", "c", "b"},
       " ",
       "=",
       {},
       {{"a", "1,"}, {"b", "2"}, {"c", "3"}}},
      {"trim value",
       "a=1, b=2 c=3",
       {"a", "c", "b"},
       " ",
       "=",
       {.trim_key = "", .trim_value = ",", .prefix = ""},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"no include keys", "a=1 b=2", {}, " ", "=", {}, {}},
      {"only included", "a=1 b=2", {"b"}, " ", "=", {}, {{"b", "2"}}},
      {"patterns, prefix and trims",
       "a::1,+b::2+c::3",
       {"a", "b", "c"},
       "\\+",
       "[:]{2}",
       {.trim_key = "a", .trim_value = ",", .prefix = "kv_"},
       {{"kv_b", "2"}, {"kv_c", "3"}}},
      {"value keeps later separators",
       "k=v=w",
       {"k"},
       " ",
       "=",
       {},
       {{"k", "v=w"}}},
      {"empty key skipped", "=v", {""}, " ", "=", {}, {}},
      {"no separator skipped", "k k=1", {"k"}, " ", "=", {}, {{"k", "1"}}},
      {"later wins", "a=1 a=2", {"a"}, " ", "=", {}, {{"a", "2"}}},
      {"empty value",
       "a= b=2",
       {"a", "b"},
       " ",
       "=",
       {},
       {{"a", ""}, {"b", "2"}}},
      {"empty text", "", {"a"}, " ", "=", {}, {}},
      {"empty segments",
       "a=1  b=2 ",
       {"a", "b"},
       " ",
       "=",
       {},
       {{"a", "1"}, {"b", "2"}}},
      {"empty-matching field pattern ends", "a=1", {"a"}, "x*", "=", {}, {}},
      {"key compared after trim, before prefix",
       " a =1",
       {"a"},
       ",",
       "=",
       {.trim_key = " ", .trim_value = "", .prefix = "p."},
       {{"p.a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    re2::RE2 field(c.field), value(c.value);
    ASSERT_TRUE(field.ok() && value.ok());
    EXPECT_EQ(KVSplit(c.text, c.include, field, value, c.opts), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base::kv
