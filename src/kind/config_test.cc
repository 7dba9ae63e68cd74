/*
 * Pins down what the config readers return for each JSON type, for absent keys and for maps that
 * are not objects. Map parses a literal into a ConfigMap, and the tests then read its keys through
 * the public functions. The number cases run under both rules side by side.
 */
#include "src/kind/config.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/base/json/parse.h"

namespace quorvane::kind {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Bad JSON records a failure and yields an empty map, so the test goes on without touching a
// missing value.
ConfigMap Map(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : ConfigMap();
}

// The default is 42 throughout, so 42 in a column means the entry counted as absent. The columns
// differ only for numbers above the int64 range, where one rule gives the maximum and the other
// the minimum.
TEST(ConfigTest, IntUnderBothRules) {
  struct Case {
    const char* value;
    int64_t saturate;
    int64_t refuse;
  } cases[] = {
      {"7", 7, 7},
      {"-3", -3, -3},
      {"7.9", 7, 7},
      {"-7.9", -7, -7},
      {"1e300", kMax, kMin},
      {"-1e300", kMin, kMin},
      {"9223372036854775808", kMax, kMin},  // past int64: unsigned
      {"9223372036854775807", kMax, kMax},
      {"\"5\"", 42, 42},  // a text counts as absent
      {"true", 42, 42},
      {"null", 42, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ConfigMap m = Map(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(Int(m, "n", 42, Numbers::kSaturate), c.saturate);
    EXPECT_EQ(Int(m, "n", 42, Numbers::kRefuse), c.refuse);
  }
  EXPECT_EQ(Int(Map("{}"), "n", 42, Numbers::kSaturate), 42);
  // A list at the top level has no keys, so the lookup finds nothing and the default comes back.
  EXPECT_EQ(Int(Map("[1]"), "n", 42, Numbers::kRefuse), 42);
}

TEST(ConfigTest, StringsAndLists) {
  const ConfigMap m = Map(
      R"({"s":"a,,b","e":"","l":["x",1,true],"n":3,"z":null})");
  EXPECT_EQ(String(m, "s"), "a,,b");
  EXPECT_EQ(String(m, "e", "def"), "");  // an empty text stays empty
  EXPECT_EQ(String(m, "n", "def"), "def");
  EXPECT_EQ(FindString(m, "n"), nullptr);
  EXPECT_EQ(Strings(m, "s"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Strings(m, "l"), (std::vector<std::string>{"x", "1", "true"}));
  EXPECT_TRUE(Strings(m, "e").empty());
  EXPECT_TRUE(Strings(m, "n").empty());
  // A null entry is present for Has, although the typed readers treat it as absent.
  EXPECT_TRUE(Has(m, "z"));
  EXPECT_FALSE(Has(m, "absent"));
  EXPECT_EQ(String(ConfigMap(), "s", "def"), "def");
}

TEST(ConfigTest, FlagsAreOnlyJsonTrue) {
  const ConfigMap m =
      Map(R"({"t":true,"f":false,"s":"true","n":1,"z":null})");
  EXPECT_TRUE(Bool(m, "t"));
  // The text "true" and the number 1 must not switch a flag on.
  for (const char* key : {"f", "s", "n", "z", "absent"}) {
    EXPECT_FALSE(Bool(m, key)) << key;
  }
  EXPECT_FALSE(Bool(ConfigMap(), "t"));
}

}  // namespace
}  // namespace quorvane::kind
