/*
 * Runs the number, quoting, base64 and UTF-8 conversions against tables of inputs paired with the
 * exact Go text, value or error expected. Most table tests wrap a row in SCOPED_TRACE, so a
 * failure names its row and the loop goes on unless an ASSERT stops the test. Float formatting is
 * also compared with C's snprintf and read back through ParseFloat, and base64 decoding is
 * compared with a reference decoder on long, mutated and random inputs. The random generators have
 * fixed seeds, so a failing input comes up again on the next run.
 */
#include "src/base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "src/base/utf8.h"
#include "src/testing/base64_reference.h"
#include "src/testing/same_result.h"

namespace quorvane::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows pair a value, format letter and precision with the exact text. Exact halves go to the even
// neighbour: 2.5 at 'f' 0 gives "2" and 3.5 gives "4". With 'g', precision 0 counts as 1, so 32
// becomes "3e+01". The double nearest 1e23 is 99999999999999991611392, which is why 17 digits
// print 9.99999999999999916e+22 while -1 prints "1e+23". An unknown letter such as 'q' yields "%q"
// instead of a number.
TEST(FormatFloatTest, KnownGoTexts) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  };
  const Case cases[] = {
      {1, 'e', 5, "1.00000e+00"},
      {1, 'f', 5, "1.00000"},
      {1, 'g', 5, "1"},
      {1, 'g', -1, "1"},
      {20, 'g', -1, "20"},
      {1234567.8, 'g', -1, "1.2345678e+06"},
      {200000, 'g', -1, "200000"},
      {2000000, 'g', -1, "2e+06"},
      {1e21, 'g', -1, "1e+21"},
      {0.000001, 'g', -1, "1e-06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {123456789, 'f', -1, "123456789"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {1.5, 'e', -1, "1.5e+00"},
      {400, 'g', 2, "4e+02"},
      {40, 'g', 2, "40"},
      {.0004, 'g', 2, "0.0004"},
      {.00004, 'g', 2, "4e-05"},
      {32, 'g', 0, "3e+01"},
      {0, 'e', 5, "0.00000e+00"},
      {0, 'e', -1, "0e+00"},
      {0, 'f', -1, "0"},
      {0, 'g', 5, "0"},
      {-0.0, 'g', -1, "-0"},
      {-1, 'e', 5, "-1.00000e+00"},
      {12, 'g', 5, "12"},
      {123456700, 'e', 5, "1.23457e+08"},
      {123456700, 'f', 5, "123456700.00000"},
      {123456700, 'g', 5, "1.2346e+08"},
      {123456700, 'g', -1, "1.234567e+08"},
      {1.2345e6, 'g', 5, "1.2345e+06"},
      {1e23, 'e', 17, "9.99999999999999916e+22"},
      {1e23, 'f', 17, "99999999999999991611392.00000000000000000"},
      {1e23, 'g', 17, "9.9999999999999992e+22"},
      {1e23, 'e', -1, "1e+23"},
      {1e23, 'f', -1, "100000000000000000000000"},
      {1e23, 'G', -1, "1E+23"},
      {1e100, 'e', 2, "1.00e+100"},
      {1e-100, 'g', -1, "1e-100"},
      {0.1, 'f', -1, "0.1"},
      {1.0 / 3, 'g', -1, "0.3333333333333333"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {0.5, 'f', 0, "0"},
      {-0.001, 'f', 1, "-0.0"},
      {5e-324, 'e', -1, "5e-324"},
      {5e-324, 'g', -1, "5e-324"},
      {std::numeric_limits<double>::max(), 'g', -1, "1.7976931348623157e+308"},
      {kInf, 'g', -1, "+Inf"},
      {-kInf, 'f', 3, "-Inf"},
      {std::nan(""), 'e', -1, "NaN"},
      {1, 'q', -1, "%q"},
  };
  for (const auto& c : cases) {
    // The format letter helps to tell apart rows that expect the same text, such as "0" under 'f'
    // and under 'g'.
    SCOPED_TRACE(std::string(c.want) + " fmt " + c.fmt);
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want);
  }
  // The three values sit around the switch to exponent form: decimal exponents 6 and -5 use it,
  // and 123456 with exponent 5 stays plain.
  EXPECT_EQ(FormatFloatV(1e6), "1e+06");
  EXPECT_EQ(FormatFloatV(1.5e-5), "1.5e-05");
  EXPECT_EQ(FormatFloatV(123456), "123456");
}

// A float32 needs fewer digits to be told from its neighbours than the same value as a double.
// Precision -1 therefore prints 0.1f as "0.1", while an explicit precision still shows the stored
// value: 'e' with 8 digits gives 1.00000001e-01. The smallest subnormal, about 1.4e-45, needs only
// one digit and prints as "1e-45".
TEST(FormatFloatTest, Float32UsesItsOwnShortestDigits) {
  struct Case {
    float v;
    char fmt;
    int prec;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, 'g', -1, "0.1"},
      {0.1f, 'e', 8, "1.00000001e-01"},
      {16777216.0f, 'g', -1, "1.6777216e+07"},
      {std::numeric_limits<float>::max(), 'g', -1, "3.4028235e+38"},
      {1.0000001f, 'f', -1, "1.0000001"},
      {1e-45f, 'g', -1, "1e-45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat32(c.v, c.fmt, c.prec), c.want);
  }
  // The same value widened is not short.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1), "0.10000000149011612");
}

// Go's fixed-precision 'e', 'f' and 'g' agree with C's %e %f %g (which strip
// trailing zeros in %g just as Go does), and shortest texts read back
// exactly.
TEST(FormatFloatTest, AgreesWithPrintfAndRoundTrips) {
  std::mt19937_64 rng(42);
  // Precision stays below 20, so even the largest double in %f form would fit: sign, 309 digits,
  // point and 19 decimals make 330 characters.
  char buf[512];
  for (int i = 0; i < 3000; ++i) {
    double v;
    const uint64_t bits = rng();
    // Random bits taken as a double spread over the whole exponent range, so very large and very
    // small values are as common as ordinary ones.
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are left out because C spells them differently from Go's "+Inf" and
    // "NaN", and because NaN would fail the read-back comparison by never equalling itself.
    if (!std::isfinite(v)) continue;
    // Every third round that gets here uses k/1024 with k from 0 to 99999 instead. Such values are
    // exact in binary and can land on a rounding tie, for example 2560/1024 = 2.5 at precision 0,
    // which random bits would hardly ever produce.
    if (i % 3 == 0) v = std::ldexp(static_cast<double>(rng() % 100000), -10);
    const int prec = static_cast<int>(rng() % 20);
    SCOPED_TRACE(FormatFloat(v, 'e', -1) + " prec " + std::to_string(prec));
    std::snprintf(buf, sizeof buf, "%.*e", prec, v);
    EXPECT_EQ(FormatFloat(v, 'e', prec), buf);
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    EXPECT_EQ(FormatFloat(v, 'g', prec), buf);
    // The 'f' form is compared only below 1e30; larger magnitudes are covered by the 'e' and 'g'
    // comparisons above and by the read-back below.
    if (std::fabs(v) < 1e30) {
      std::snprintf(buf, sizeof buf, "%.*f", prec, v);
      EXPECT_EQ(FormatFloat(v, 'f', prec), buf);
    }
    // Precision -1 promises the shortest text that still identifies the value, so all three forms
    // must parse back to exactly v, with no tolerance.
    for (char fmt : {'e', 'f', 'g'}) {
      auto back = ParseFloat(FormatFloat(v, fmt, -1));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, v);
    }
  }
}

TEST(FormatFloatTest, JsonForm) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012, "123456789012"},
      {0.000001, "0.000001"},
      {0.00000123, "0.00000123"},
      {0.0000001, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The leading "x" shows that the function appends and keeps what the string already holds.
    std::string out = "x";
    AppendFloatJSON(&out, c.v);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  std::string out;
  // The digits must come from the float32 itself; the same value widened to double needs more
  // digits than 3.4.
  AppendFloat32JSON(&out, 3.4e38f);
  EXPECT_EQ(out, "3.4e+38");
}

// The error rows compare the whole message, including the quoted input, so a change to Quote can
// break them too: the byte 0x01 has to appear as \x01. In those rows the want column is not read.
TEST(ParseIntTest, ValuesAndGoErrors) {
  struct Case {
    const char* in;
    int base;
    int64_t want;
    const char* err;  // nullptr for success
  };
  // The negative limit is one further from zero than the positive one, so -9223372036854775808
  // parses while the same digits without the sign are out of range. In base 0 a leading zero means
  // octal: "017" is 15 and "08" is a syntax error. Base 36 "zz" is 35*36+35 = 1295.
  // "99999999999999999999x" reports the range error, because the digits overflow 64 bits before
  // the 'x' is reached.
  const Case cases[] = {
      {"0", 10, 0, nullptr},
      {"-0", 10, 0, nullptr},
      {"+5", 10, 5, nullptr},
      {"012345", 10, 12345, nullptr},
      {"-098765", 10, -98765, nullptr},
      {"9223372036854775807", 10, std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", 10, std::numeric_limits<int64_t>::min(),
       nullptr},
      {"-8000000000000000", 16, std::numeric_limits<int64_t>::min(), nullptr},
      {"zz", 36, 1295, nullptr},
      {"0x1F", 0, 31, nullptr},
      {"0b1011", 0, 11, nullptr},
      {"0o17", 0, 15, nullptr},
      {"017", 0, 15, nullptr},
      {"0", 0, 0, nullptr},
      {"1_000", 0, 1000, nullptr},
      {"0x_1_2", 0, 18, nullptr},
      {"-0x10", 0, -16, nullptr},
      {"", 10, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 10, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"12a", 10, 0, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"1_000", 10, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"1__0", 0, 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_10", 0, 0, R"(strconv.ParseInt: parsing "_10": invalid syntax)"},
      {"10_", 0, 0, R"(strconv.ParseInt: parsing "10_": invalid syntax)"},
      {"0x", 0, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", 0, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"9223372036854775808", 10, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 10, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", 10, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"-5", 1, 0, R"(strconv.ParseInt: parsing "-5": invalid base 1)"},
      {"\x01", 10, 0, R"(strconv.ParseInt: parsing "\x01": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " base " + std::to_string(c.base));
    auto got = ParseInt(c.in, c.base);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // Callers can test the kind of failure without comparing text. A bad base is an error of its own
  // and must not match ErrSyntax.
  EXPECT_TRUE(Is(ParseInt("x").error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseInt("9223372036854775808").error(), ErrRange));
  EXPECT_FALSE(Is(ParseInt("1", 99).error(), ErrSyntax));
}

// Unlike ParseInt, the unsigned reader takes no sign at all, so "+1" is a syntax error just as
// "-1" is. The range rows sit at 2^64-1, which parses, and 2^64, which does not.
TEST(ParseUintTest, ValuesAndGoErrors) {
  struct Case {
    const char* in;
    int base;
    uint64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"18446744073709551615", 10, std::numeric_limits<uint64_t>::max(),
       nullptr},
      {"0xffffffffffffffff", 0, std::numeric_limits<uint64_t>::max(), nullptr},
      {"18446744073709551616", 10, 0,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"-1", 10, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", 10, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"12", 37, 0, R"(strconv.ParseUint: parsing "12": invalid base 37)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseUint(c.in, c.base);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Differs from ParseInt with base 0 in two ways: "08" is 8 rather than an error, and a number
// beyond int64 succeeds with the nearest limit rather than failing. The underscore rules are the
// same, so "0_10" reads as decimal 10 and "1__0" is refused.
TEST(ReadIntLiteralTest, ZeroPaddedIsDecimalPrefixesAndLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* label;
    std::string_view in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"plain", "42", true, 42},
      {"signs", "-42", true, -42},
      {"plus", "+7", true, 7},
      {"zero-padded stays decimal", "010", true, 10},
      {"zero-padded eight", "08", true, 8},
      {"lone zero", "0", true, 0},
      {"hex", "0x1F", true, 31},
      {"hex upper prefix", "-0X1f", true, -31},
      {"octal prefix", "0o17", true, 15},
      {"binary prefix", "0b101", true, 5},
      {"underscores", "1_000", true, 1000},
      {"underscore after prefix", "0x_ff", true, 255},
      {"underscore after leading zero", "0_10", true, 10},
      {"double underscore", "1__0", false, 0},
      {"trailing underscore", "10_", false, 0},
      {"leading underscore", "_10", false, 0},
      {"bad octal digit", "0o8", false, 0},
      {"prefix only", "0x", false, 0},
      {"sign only", "-", false, 0},
      {"empty", "", false, 0},
      {"trailing text", "12abc", false, 0},
      {"space", " 5", false, 0},
      {"fraction", "12.5", false, 0},
      {"max", "9223372036854775807", true, kMax},
      {"min", "-9223372036854775808", true, kMin},
      {"above max saturates", "99999999999999999999", true, kMax},
      {"just above max", "9223372036854775808", true, kMax},
      {"below min saturates", "-99999999999999999999999", true, kMin},
      {"huge hex saturates", "0xfffffffffffffffffff", true, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts at -1, a value no row expects, so a rejected text passes only if the function really
    // stores 0.
    int64_t got = -1;
    EXPECT_EQ(ReadIntLiteral(c.in, &got), c.ok);
    EXPECT_EQ(got, c.want);
  }
}

// Covers rounding, both ends of the range, and spellings that are nearly valid. 9007199254740993
// is 2^53+1, halfway between two doubles, and goes to the even one, 9007199254740992. 1e23 is such
// a tie as well, and 100000000000000008388608 is the next double above the one it rounds to.
// 0x1p-1075 is half the smallest subnormal and becomes 0.
TEST(ParseFloatTest, ValuesAndGoErrors) {
  struct Case {
    const char* in;
    double want;
    const char* err;  // Go's error suffix after `parsing "<in>": `
  };
  // The exponent in "-1e-4294967296" is 2^32, so a 32-bit counter that wrapped to 0 would read the
  // text as -1 instead of -0. A hexadecimal form needs its 'p' exponent, which makes "0x1" a
  // syntax error, and a sign is accepted before "inf" but not before "nan".
  const Case cases[] = {
      {"1", 1, nullptr},
      {"+1", 1, nullptr},
      {"-1.5", -1.5, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"1e23", 1e23, nullptr},
      {"1E23", 1e23, nullptr},
      {"100000000000000000000000", 1e23, nullptr},
      {"100000000000000008388608", 1.0000000000000001e+23, nullptr},
      {"9007199254740993", 9007199254740992, nullptr},
      {"0.000000000000000000000000000000001", 1e-33, nullptr},
      {"1e308", 1e308, nullptr},
      {"1e-350", 0, nullptr},
      {"-1e-4294967296", -0.0, nullptr},
      {"4.9e-324", 5e-324, nullptr},
      {"0x1p-1074", 5e-324, nullptr},
      {"0x1p-1075", 0, nullptr},
      {"0x1.8p1", 3, nullptr},
      {"0X.8P1", 1, nullptr},
      {"-0x1_0p0", -16, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"1e1_0", 1e10, nullptr},
      {"Inf", kInf, nullptr},
      {"-inf", -kInf, nullptr},
      {"+INFINITY", kInf, nullptr},
      {"", 0, "invalid syntax"},
      {"1x", 0, "invalid syntax"},
      {"1.1.", 0, "invalid syntax"},
      {".", 0, "invalid syntax"},
      {"e5", 0, "invalid syntax"},
      {"1e", 0, "invalid syntax"},
      {"1e+", 0, "invalid syntax"},
      {"0x1", 0, "invalid syntax"},
      {"0x1p", 0, "invalid syntax"},
      {"+NaN", 0, "invalid syntax"},
      {"infx", 0, "invalid syntax"},
      {"infin", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"1_.5", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"2e308", 0, "value out of range"},
      {"-1e310", 0, "value out of range"},
      {"1e99999999999999999999", 0, "value out of range"},
      {"0x1p1024", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseFloat(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Zero and minus zero compare equal, so the sign needs a check of its own; the
      // "-1e-4294967296" row depends on it.
      EXPECT_EQ(std::signbit(*got), std::signbit(c.want));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                std::string("strconv.ParseFloat: parsing ") + Quote(c.in) +
                    ": " + c.err);
    }
  }
  // NaN is unequal to everything, itself included, so it cannot be a row in the table above.
  auto nan = ParseFloat("nAn");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(Is(ParseFloat("1e400").error(), ErrRange));
}

TEST(ParseBoolTest, GoSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The fallback is the opposite of the expected value, so a spelling that fails to parse also
    // fails the check.
    EXPECT_EQ(ParseBool(s).value_or(false), true) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(s).value_or(true), false) << s;
  }
  // Case is not ignored in general; only the listed spellings are accepted, and "tRUE" is not one
  // of them.
  auto bad = ParseBool("tRUE");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            R"(strconv.ParseBool: parsing "tRUE": invalid syntax)");
  EXPECT_TRUE(Is(bad.error(), ErrSyntax));
}

TEST(QuoteTest, GoTexts) {
  struct Case {
    // A std::string rather than a C string, because one row starts with a NUL byte and must carry
    // its length: NUL, two bytes of U+00E9 and 0xFF make 4.
    std::string in;
    const char* quote;
    const char* ascii;
  };
  const Case cases[] = {
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")", R"("\a\b\f\r\n\t\v")"},
      {"\\\"", R"("\\\"")", R"("\\\"")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")", R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\"", R"("\u263a")"},
      {"\U0010ffff", R"("\U0010ffff")", R"("\U0010ffff")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      {"\x04\x7f", R"("\x04\x7f")", R"("\x04\x7f")"},
      {std::string("\x00\u00e9\xff", 4), "\"\\x00\u00e9\\xff\"",
       R"("\x00\u00e9\xff")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")",
       R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad\ufeff\ue000", R"("\u00ad\ufeff\ue000")",
       R"("\u00ad\ufeff\ue000")"},
      {"e\u0301", "\"e\u0301\"", R"("e\u0301")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
      {"\xef\xbf\xbd", "\"\ufffd\"", R"("\ufffd")"},
      {"'", R"("'")", R"("'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote);
    EXPECT_EQ(Quote(c.in), c.quote);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii);
    auto back = Unquote(Quote(c.in));
    ASSERT_TRUE(back.ok());
    // Bytes of invalid UTF-8 survive as \x escapes.
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_TRUE(IsPrint(U'\U00031350'));  // Added in Unicode 15.0.
  EXPECT_FALSE(IsPrint(U'\U0010FFFF'));
  EXPECT_FALSE(IsPrint(U'\u0378'));  // Unassigned.
}

// The two functions treat an invalid code differently. QuoteRune replaces it, so 0xD800 is quoted
// as U+FFFD, while FormatU keeps the number and prints "U+D800" with no character after it.
// FormatU also does not escape the character, which gives "U+0027 '''" for the quote.
TEST(QuoteRuneTest, GoTexts) {
  struct Case {
    char32_t r;
    const char* quote;  // %q
    const char* u;      // %#U
  };
  const Case cases[] = {
      {U'q', "'q'", "U+0071 'q'"},
      {U'$', "'$'", "U+0024 '$'"},
      {U'\'', R"('\'')", "U+0027 '''"},
      {U'"', R"('"')", "U+0022 '\"'"},
      {U'\\', R"('\\')", R"(U+005C '\')"},
      {U'\n', R"('\n')", "U+000A"},
      {U'\x01', R"('\x01')", "U+0001"},
      {U'\u263a', "'\u263a'", "U+263A '\u263a'"},
      {U'\u00ad', R"('\u00ad')", "U+00AD"},
      {0xFFFD, "'\ufffd'", "U+FFFD '\ufffd'"},
      {0x10FFFF, R"('\U0010ffff')", "U+10FFFF"},
      {0x1F600, "'\U0001F600'", "U+1F600 '\U0001F600'"},
      {0xD800, "'\ufffd'", "U+D800"},
      {0x110000, "'\ufffd'", "U+110000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote);
    EXPECT_EQ(QuoteRune(c.r), c.quote);
    EXPECT_EQ(FormatU(c.r, true), c.u);
  }
  EXPECT_EQ(FormatU(U'A', false), "U+0041");
}

// The limit counts runes, not bytes: 3 of four Chinese characters keep 9 bytes. Each byte of
// invalid UTF-8 counts as one rune and is copied unchanged, and a limit beyond the end returns the
// whole text.
TEST(TruncateRunesTest, CountsRunesLikeFmtPrecision) {
  struct Case {
    const char* label;
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"short", "abc", 10, "abc"},
      {"ascii", "abcdefghijkl", 10, "abcdefghij"},
      {"multibyte", "\u4e2d\u6587\u4e2d\u6587", 3, "\u4e2d\u6587\u4e2d"},
      {"invalid bytes count one each",
       "\xff\xfe"
       "abc",
       3,
       "\xff\xfe"
       "a"},
      {"zero", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.want);
  }
}

// Accepted and refused forms are listed apart, since each refused text must give ErrSyntax
// whatever is wrong with it.
TEST(UnquoteTest, GoForms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A raw 0xFF byte inside double quotes turns into U+FFFD, but the escapes \xFF and \377 both
  // yield the byte itself; this is why Quote has to write invalid bytes as \x for its text to
  // survive the way back. Backquoted text has no escapes: the backslash and 'n' stay two
  // characters, a newline is allowed, and a carriage return is dropped.
  const Case cases[] = {
      {R"("")", ""},
      {R"("a")", "a"},
      {"\"\u263a\"", "\u263a"},
      {R"("\xFF")", "\xFF"},
      {R"("\377")", "\377"},
      {R"("\u1234")", "\u1234"},
      {R"("\U00010111")", "\U00010111"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("'")", "'"},
      {"\"\xff\"", "\ufffd"},
      {R"('a')", "a"},
      {"'\u2639'", "\u2639"},
      {R"('\x10')", "\x10"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {"``", ""},
      {"`\\n`", "\\n"},
      {"`\n`", "\n"},
      {"`a\rb`", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Unquote(c.in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  const char* misquoted[] = {
      "",
      "\"",
      "\"a",
      "\"'",
      "b\"",
      R"("\")",
      R"("\9")",
      R"("\19")",
      R"("\129")",
      R"('\')",
      R"('\9')",
      R"('ab')",
      R"("\x1!")",
      R"("\U12345678")",
      R"("\z")",
      "`",
      "`xxx",
      "``x\r",
      "`\"",
      R"("\'")",
      R"('\"')",
      "\"\n\"",
      "\"\\n\n\"",
      "'\n'",
      R"("\udead")",
      "''",
      R"("a"b)",
      "'a'b",
  };
  for (const char* in : misquoted) {
    SCOPED_TRACE(in);
    auto got = Unquote(in);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
  }
}

// The plain texts run through all three remainders of length modulo 3, giving two, one or no
// padding signs. The bytes 00 ff fe split into the six-bit values 0, 15, 63 and 62, so "AP/+"
// covers the last two symbols of the alphabet.
TEST(Base64Test, EncodeDecodeLikeGo) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, enc] : pairs) {
    SCOPED_TRACE(enc);
    EXPECT_EQ(Base64Encode(plain), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, plain);
  }
  // Carriage returns and newlines are skipped, so wrapped text and a trailing newline decode as if
  // they were not there.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value_or(""), "foobar");
  // Go's offsets of the first bad byte.
  const std::pair<const char*, int> errors[] = {
      {"!!!!", 0},  {"====", 0},    {"x===", 1},        {"=AAA", 0},
      {"A=AA", 1},  {"AA=A", 2},    {"AA==A", 4},       {"AAA=AAAA", 4},
      {"AAAAA", 4}, {"AAAAAA", 4},  {"A=", 1},          {"A==", 1},
      {"AA=", 3},   {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1},
      {"A=\n", 1},
  };
  // The offset is not simply the end of the input. An unfinished last group is reported at its
  // start ("AAAAAA" gives 4), a missing second '=' at the end of the text ("AA=" gives 3), and
  // text after complete padding at its first byte ("AA==A" gives 4).
  for (const auto& [in, offset] : errors) {
    SCOPED_TRACE(in);
    auto got = Base64Decode(in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(offset));
  }
  // A lone newline is valid and decodes to nothing, and newlines may also follow the padding.
  for (const char* ok : {"\n", "AAA=\n", "AAAA\n", "AA==", "AAA="}) {
    EXPECT_TRUE(Base64Decode(ok).ok()) << ok;
  }
}

TEST(Base64Test, LongInputsRoundTripWithNewlinesAnywhere) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::string plain(n, '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    std::string enc = Base64Encode(plain);
    // Every started group of three bytes takes four symbols: n = 4 gives (4+2)/3*4 = 8.
    ASSERT_EQ(enc.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(enc).value_or("?"), plain) << n;
    // Only n = 0 gets here with no symbols, and the remainder by enc.size() below would then
    // divide by zero.
    if (enc.empty()) continue;
    // The line break goes before an existing symbol, so it may split a group or the padding and
    // must still change nothing.
    enc.insert(rng() % enc.size(), "\r\n");
    EXPECT_EQ(Base64Decode(enc).value_or("?"), plain) << n;
    // A bad symbol deep inside is reported at its own offset.
    const size_t at = rng() % enc.size();
    // Padding is skipped because the fault may then be reported elsewhere: with the second '='
    // overwritten, the first one is blamed, as "AA=A" gives 2 in the table of the previous test.
    if (enc[at] == '\r' || enc[at] == '\n' || enc[at] == '=') continue;
    enc[at] = '*';
    auto bad = Base64Decode(enc);
    ASSERT_FALSE(bad.ok()) << n;
    EXPECT_EQ(bad.error().message(),
              "illegal base64 data at input byte " + std::to_string(at));
  }
}

// Same value, or same error text, as the one-symbol-at-a-time decoder.
void ExpectAsReference(std::string_view in) {
  // A mismatch here is recorded but does not stop the caller, which is why the larger loops below
  // look at HasFailure themselves.
  EXPECT_TRUE(testing::SameResult(Base64Decode(in),
                                  testing::ReferenceBase64Decode(in)));
}

// Inputs long enough for the vector step, where a fault inside a block must
// leave the block to the exact loop.
TEST(Base64Test, LongInputFaultsMatchTheReference) {
  const std::string quanta(160, 'Q');  // 40 quanta, 120 bytes
  struct Case {
    const char* label;
    std::string in;
    int offset;  // -1: decodes
  };
  // The prefix lengths set the expected offsets. 62 symbols plus "==" fill exactly 16 groups, so
  // the padding itself is in order and the fault is the symbol after it, at 64. Inserting a line
  // break at 40 leaves 200 symbols, still whole groups, so that text decodes. The NUL is built
  // with a count because a "\0" literal would add nothing.
  const Case cases[] = {
      {"plain", quanta, -1},
      {"padded end", quanta + "QQ==", -1},
      {"one pad end", quanta + "QQQ=", -1},
      {"padding inside", quanta.substr(0, 62) + "==" + quanta, 64},
      {"newline in a block", quanta.substr(0, 40) + "\r\n" + quanta, -1},
      {"bad symbol in a block", quanta.substr(0, 70) + "-" + quanta, 70},
      {"high byte in a block", quanta.substr(0, 33) + "\xc3" + quanta, 33},
      {"short last quantum", quanta + "QQ", 160},
      {"garbage after padding", quanta + "QQ==QQQQ", 164},
      {"NUL in a block", quanta.substr(0, 5) + std::string(1, '\0') + quanta,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<std::string> got = Base64Decode(c.in);
    ASSERT_EQ(got.ok(), c.offset < 0);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " +
                                           std::to_string(c.offset));
    }
    ExpectAsReference(c.in);
  }
}

// Every byte value in every position of the first two vector blocks and the
// scalar tail: the symbol tables of the vector step are checked whole.
TEST(Base64Test, EveryByteInEveryPositionMatchesTheReference) {
  std::mt19937 rng(11);
  // 90 is a multiple of 3, so the encoded text has no padding and every position starts out as an
  // ordinary symbol.
  std::string plain(90, '\0');
  for (char& c : plain) c = static_cast<char>(rng());
  const std::string enc = Base64Encode(plain);  // 120 symbols
  for (size_t at = 0; at < enc.size(); ++at) {
    // All 256 values are tried, including '=', the line breaks and the symbol already there, so
    // both successes and failures are compared.
    for (int b = 0; b < 256; ++b) {
      std::string in = enc;
      in[at] = static_cast<char>(b);
      SCOPED_TRACE(::testing::Message() << "byte " << b << " at " << at);
      ExpectAsReference(in);
      // Stops at the first mismatch; a single wrong table entry could otherwise fail at many of
      // the 120 positions.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(Base64Test, RandomInputsMatchTheReference) {
  std::mt19937 rng(5);
  // Padding, both line break characters and one byte outside the alphabet: the characters that
  // lead the decoder off its ordinary path.
  const std::string_view extra = "=\r\n*";
  for (int round = 0; round < 3000; ++round) {
    // Lengths from 0 to 399 bytes cover inputs that are too short for the vector step as well as
    // long ones with different tails.
    std::string plain(rng() % 400, '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    std::string in = Base64Encode(plain);
    // Up to three insertions or overwrites of padding, newlines or junk.
    for (int k = static_cast<int>(rng() % 4); k > 0 && !in.empty(); --k) {
      const size_t at = rng() % in.size();
      const char c = extra[rng() % extra.size()];
      // An insertion shifts the later symbols against the groups of four, while an overwrite keeps
      // the length and the grouping.
      if (rng() % 2 == 0) {
        in.insert(in.begin() + static_cast<ptrdiff_t>(at), c);
      } else {
        in[at] = c;
      }
    }
    SCOPED_TRACE(in);
    ExpectAsReference(in);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ValidUTF8Test, GoRules) {
  struct Case {
    const char* in;
    bool want;
  };
  // Rows come in pairs around the limits: ed 9f bf is the last code before the surrogates and ed
  // a0 80 the first surrogate; f4 8f bf bf is the highest code and f4 90 80 80 the next one up. e0
  // 80 af is '/' spelled in three bytes, which is refused although its bits give a valid code.
  const Case cases[] = {
      {"", true},
      {"a\u00e9\u4e16\U0001F600", true},
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xe4\xb8", false},          // truncated
      {"\x80", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    // Quote turns the invalid bytes into \x escapes, so the trace stays readable.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base
