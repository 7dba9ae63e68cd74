/*
 * Checks how captured text is trimmed and then converted to typed values. Both tests walk a table
 * of labelled rows through one loop, and the few cases that do not fit a table follow as single
 * checks. The rows fix the results for odd input, where conversion gives a fallback value rather
 * than an error.
 */
#include "src/grok/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::grok {
namespace {

TEST(TrimMatchTest, UnicodeWhiteSpace) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "abc", "abc"},
      {"ascii ends", " \tabc\r\n", "abc"},
      {"no-break space", " a\u00a0", "a"},
      {"next line and ideographic space", "\u0085x\u3000", "x"},
      {"vertical tab", "\va\v", "a"},
      {"inner space kept", "a b", "a b"},
      {"non-ASCII ends that are not space", "é a é", "é a é"},
      {"only space", " \u2003 ", ""},
      {"stray byte is not space", " \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    // Every row fails at the same EXPECT line, so the label is what tells which one broke.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TrimMatch(c.in), c.out);
  }
}

TEST(CastValueTest, KindsAndZeroValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    std::string_view in;
    ValueKind kind;
    // Variants compare equal only when they hold the same alternative, so int64_t{0} and 0.0 are
    // different results here.
    CaptureValue want;
  };
  // Trailing text voids the whole number: "12abc" gives 0, not 12. Twenty nines exceed the int64_t
  // maximum, 9223372036854775807, and clamp to it, while 1e400 passes the double range and becomes
  // infinity. "0x1p-2" is 1 * 2^-2 = 0.25.
  const Case cases[] = {
      {"text", "12abc", ValueKind::kString, std::string_view("12abc")},
      {"hex int", "0x1F", ValueKind::kInt, int64_t{31}},
      {"zero-padded int is decimal", "010", ValueKind::kInt, int64_t{10}},
      {"zero-padded eight", "08", ValueKind::kInt, int64_t{8}},
      {"underscores", "1_000", ValueKind::kInt, int64_t{1000}},
      {"trailing text", "12abc", ValueKind::kInt, int64_t{0}},
      {"too large saturates", "99999999999999999999", ValueKind::kInt,
       std::numeric_limits<int64_t>::max()},
      {"space is no number", " 5", ValueKind::kInt, int64_t{0}},
      {"float exponent", "1e3", ValueKind::kFloat, 1000.0},
      {"float junk", "abc", ValueKind::kFloat, 0.0},
      {"float hex", "0x1p-2", ValueKind::kFloat, 0.25},
      {"float too large", "1e400", ValueKind::kFloat, kInf},
      {"float too small negative", "-1e400", ValueKind::kFloat, -kInf},
      {"float infinity word", "-Infinity", ValueKind::kFloat, -kInf},
      {"bool T", "T", ValueKind::kBool, true},
      {"bool True", "True", ValueKind::kBool, true},
      {"bool yes", "yes", ValueKind::kBool, false},
      {"bool empty", "", ValueKind::kBool, false},
      {"unknown kind", "1", static_cast<ValueKind>(9), std::monostate()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CastValue(c.in, c.kind), c.want);
  }
  // NaN is unequal even to itself, so a table row compared with EXPECT_EQ could never pass.
  EXPECT_TRUE(
      std::isnan(std::get<double>(CastValue("nan", ValueKind::kFloat))));
  // The zero of a string is empty text, not the std::monostate that an unknown kind gives.
  EXPECT_EQ(ZeroValue(ValueKind::kString), CaptureValue(std::string_view()));
  EXPECT_EQ(ZeroValue(ValueKind::kInt), CaptureValue(int64_t{0}));
  EXPECT_EQ(ZeroValue(ValueKind::kFloat), CaptureValue(0.0));
  EXPECT_EQ(ZeroValue(ValueKind::kBool), CaptureValue(false));
}

}  // namespace
}  // namespace quorvane::grok
