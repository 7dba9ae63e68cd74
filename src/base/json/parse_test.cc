/*
 * Checks how Parse and ParseFirst accept, refuse and measure JSON text, mostly through tables of
 * labelled cases run in a loop. Parse is held to its nesting limit, its choice between integer and
 * double, its handling of repeated keys and its refusal of malformed or cut text. ParseFirst is
 * held to the offset it reports and to leaving that offset alone on failure. Depth errors are
 * compared in full, syntax errors by their "json: " prefix, since the rest of their wording comes
 * from the library.
 */
#include "src/base/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "src/testing/nested_json.h"

namespace quorvane::base::json {
namespace {

std::string Nested(int levels, bool objects) {
  return testing::NestedJson(levels, objects);
}

// The limit is inclusive: 1000 levels parse and level 1001 fails, with the message quoting the
// bracket that opens that level. The unclosed arrays get the depth error rather than a syntax
// error because Parse counts brackets before it runs the library's parser. In the last case the
// escaped quote does not end the string, so the '{' after it does not count either.
TEST(ParseTest, DepthLimit) {
  struct Case {
    const char* label;
    std::string text;
    ParseOptions opts;
    const char* want;  // "" when the text parses
  };
  const Case cases[] = {
      {"arrays at the limit", Nested(1000, false), {}, ""},
      {"objects at the limit", Nested(1000, true), {}, ""},
      {"arrays past the limit",
       Nested(1001, false),
       {},
       "json: invalid character '[' exceeded max depth"},
      {"objects past the limit",
       Nested(1001, true),
       {},
       "json: invalid character '{' exceeded max depth"},
      {"10,000 arrays",
       Nested(10'000, false),
       {},
       "json: invalid character '[' exceeded max depth"},
      {"100,000 objects",
       Nested(100'000, true),
       {},
       "json: invalid character '{' exceeded max depth"},
      {"100,000 unclosed arrays",
       std::string(100'000, '['),
       {},
       "json: invalid character '[' exceeded max depth"},
      {"own limit",
       Nested(3, false),
       {.max_depth = 2},
       "json: invalid character '[' exceeded max depth"},
      {"brackets in strings do not count",
       R"([")" + std::string(5000, '[') + R"(\"{"])",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Value> v = Parse(c.text, c.opts);
    if (*c.want == '\0') {
      EXPECT_TRUE(v.ok()) << v.error().message();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.want);
    }
  }
}

TEST(ParseTest, IntegerWidthsAndDuplicateKeys) {
  Result<Value> v =
      Parse(R"({"i":-9223372036854775808,"u":18446744073709551615,)"
            R"("f":18446744073709551616,"z":-0,"k":1,"k":2})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Find("i")->int64_value(), INT64_MIN);
  EXPECT_EQ(v->Find("u")->uint64_value(), UINT64_MAX);
  // One more than UINT64_MAX, so the library reports it as a float and the value becomes a double.
  EXPECT_EQ(v->Find("f")->kind(), Kind::kDouble);
  EXPECT_EQ(v->Find("z")->kind(), Kind::kInt64);
  EXPECT_EQ(v->Find("k")->int64_value(), 2);  // the last one wins
  // The text has six members; the two named "k" collapse into one, which leaves five.
  ASSERT_EQ(v->size(), 5u);
  EXPECT_EQ(v->object()[0].first, "f");  // sorted
}

TEST(ParseTest, MalformedAndTruncatedInput) {
  for (const char* text :
       {"", " ", "{", "[1,]", R"({"a"})", R"({"a":})", "{} x", "[1][2]", "\xff",
        "\"\x01\"", R"("\ud800")", "01", "1.", "-", "tru", "nul", R"({"a":1,})",
        "[\"a\" \"b\"]"}) {
    SCOPED_TRACE(text);
    Result<Value> v = Parse(text);
    ASSERT_FALSE(v.ok());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u)
        << v.error().message();
  }
  // Every proper prefix of a document is refused.
  const std::string doc =
      R"({"a":[1,-2.5e3,"x\u00e9\n",true,false,null],"b":{"c":{}}})";
  ASSERT_TRUE(Parse(doc).ok());
  // The outer brace closes on the last byte, so each shorter length, zero included, leaves the
  // object open.
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Parse(doc.substr(0, n)).ok());
  }
}

TEST(ParseFirstTest, TellsOneDocumentFromMore) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
    const char* rest;  // what follows the first document
  } cases[] = {
      {"object", R"( {"a":"}]"} )", true, " "},
      {"array then more", "[1,[2]] [3]", true, " [3]"},
      {"two numbers", "1 2", true, " 2"},
      {"string with escapes", R"("a\"b" x)", true, " x"},
      {"literal then bracket", "true]", true, "]"},
      {"closer after value", "[1]]", true, "]"},
      {"empty", "", false, ""},
      {"white space only", "  ", false, ""},
      {"unclosed", R"({"a":1)", false, ""},
      {"stray closer", "}", false, ""},
      {"bad literal", "tru", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = c.text;
    size_t end = 0;
    Result<Value> v = ParseFirst(text, &end);
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? "" : v.error().message());
    if (v.ok()) {
      // The offset counts from the start of the whole text, leading white space included, so
      // cutting there leaves exactly what follows the value.
      EXPECT_EQ(text.substr(end), c.rest);
    }
  }
}

// Offsets include skipped white space: in the second case two blank bytes and an eleven-byte
// object give 13. "truex" is taken as one five-letter token and then refused by Parse, not split
// after "true".
TEST(ParseTest, FirstValueOfALongerText) {
  struct Case {
    const char* label;
    std::string text;
    bool ok;
    size_t end;  // where the value ends, when ok
  } cases[] = {
      {"object alone", R"({"a":1})", true, 7},
      {"white space around", " \n{\"a\":[1,2]} \t", true, 13},
      {"second value", R"({"a":1}{"b":2})", true, 7},
      {"trailing text", R"({"a":"}"}x)", true, 9},
      {"brackets in strings", R"({"a":"{[\"]"} [)", true, 13},
      {"array", "[1,[2]] 3", true, 7},
      {"number at the end", "12", true, 2},
      {"number then more", "12 13", true, 2},
      {"string", R"("a\"b" c)", true, 6},
      {"literal", "true false", true, 4},
      {"cut short", R"({"a":1)", false, 0},
      {"empty", "", false, 0},
      {"blank", "  ", false, 0},
      {"bad inside", R"({"a":tru} {})", false, 0},
      {"stray closer", "}", false, 0},
      {"bad literal", "truex", false, 0},
      {"open string", R"("abc)", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A value no case produces, so that the failing cases can show that `end` was not written.
    size_t end = 12345;
    Result<Value> v = ParseFirst(c.text, &end);
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? "" : v.error().message());
    if (c.ok) {
      EXPECT_EQ(end, c.end);
    } else {
      EXPECT_EQ(end, 12345u);
      EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u);
    }
  }
  // The depth limit holds for the first value too.
  size_t end = 0;
  // ParseFirst finds the extent by counting brackets without a limit; the depth error comes from
  // Parse on the slice it cuts out.
  Result<Value> deep = ParseFirst(Nested(1001, true) + "{}", &end);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "json: invalid character '{' exceeded max depth");
}

}  // namespace
}  // namespace quorvane::base::json
