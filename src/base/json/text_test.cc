/*
 * Checks the text-level JSON functions: ValidText as a strict test of a whole document, Query as a
 * path lookup that also takes unvalidated text, and the RawValue helpers that step into containers
 * and decode strings and numbers. Most tests are tables run under SCOPED_TRACE, so a failure names
 * its row. Two tests cut a document at successive lengths: one shows that no proper prefix is
 * valid, the other that a lookup in a prefix returns a view lying inside it.
 */
#include "src/base/json/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base::json {
namespace {

// With the default inner text, depth is the exact number of open containers at the innermost
// point: Nest(2) gives "[[1]]". The depth-limit rows rely on this to land on the limit and one
// past it.
std::string Nest(int depth, std::string_view inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<size_t>(depth), ']');
}

// A bare scalar counts as a document, and bytes that are not UTF-8 pass inside a string. The "deep
// objects" row mixes container kinds and is 304 levels deep: 300 arrays, one object and three more
// arrays.
TEST(ValidTextTest, Cases) {
  struct Case {
    const char* label;
    std::string text;
    bool valid;
  } cases[] = {
      {"object", R"({"a": [1, 2.5e-3, -0, true, false, null, "x"]})", true},
      {"spaces around", " \t\r\n{} \n", true},
      {"scalar top", "17", true},
      {"string top", R"("a\u00e9\n\/")", true},
      {"null text", "null", true},
      {"invalid utf8 inside string", "\"\xff\xfe\"", true},
      {"empty", "", false},
      {"blank", "   ", false},
      {"cut short", R"({"a": 1)", false},
      {"two values", "1 2", false},
      {"trailing comma", "[1,]", false},
      {"leading zero", "01", false},
      {"bare minus", "-", false},
      {"dot without digits", "1.", false},
      {"exponent without digits", "1e+", false},
      {"plus sign", "+1", false},
      {"control byte in string", "\"a\tb\"", false},
      {"bad escape", R"("\x")", false},
      {"short unicode escape", R"("\u12")", false},
      {"key not string", "{a: 1}", false},
      {"missing colon", R"({"a" 1})", false},
      {"single quotes", "'a'", false},
      {"truncated literal", "tru", false},
      {"mismatched close", "[1}", false},
      {"at depth limit", Nest(kDefaultMaxDepth), true},
      {"past depth limit", Nest(kDefaultMaxDepth + 1), false},
      {"deep objects",
       std::string(300, '[') + "{\"a\":" + Nest(3) + "}" +
           std::string(300, ']'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ValidText(c.text), c.valid);
  }
  // An explicit limit replaces the default and is inclusive: with a limit of 2, three levels fail
  // and two pass.
  EXPECT_FALSE(ValidText(Nest(3), 2));
  EXPECT_TRUE(ValidText(Nest(2), 2));
}

// The document must be an object or array for this to hold. A top-level number would not do, since
// cutting "17" leaves "1", which is valid.
TEST(ValidTextTest, EveryCutOfADocumentIsInvalid) {
  const std::string doc =
      R"({"a": {"b": [1, 2, {"c": "x\"y\u00e9"}], "d": -1.5e3}, "e": null})";
  // Without this check the loop would also pass on a document that is invalid for some unrelated
  // reason.
  ASSERT_TRUE(ValidText(doc));
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ValidText(doc.substr(0, n)));
  }
}

// The container decides how a path segment is read: "0" is a position in an array but a name in an
// object, and a backslash before a dot makes it part of the name. In unvalidated text, rubbish
// after the enclosing object does no harm, while a broken member ahead of the wanted one ends in
// kNone.
TEST(QueryTest, Cases) {
  struct Case {
    const char* label;
    std::string text;
    const char* path;
    TextKind kind;
    // An empty string switches the text comparison off, so the kNone rows and "deep but within"
    // test the kind alone.
    const char* raw;
  } cases[] = {
      {"raw array keeps spacing", R"({"a": {"b": [1, 2]}})", "a.b",
       TextKind::kArray, "[1, 2]"},
      {"number", R"({"a": {"b": 7}})", "a.b", TextKind::kNumber, "7"},
      {"null", R"({"a": {"b": null}})", "a.b", TextKind::kNull, "null"},
      {"missing", R"({"a": {}})", "a.b", TextKind::kNone, ""},
      {"array positions", R"([{"nets": [10, 11]}])", "0.nets.1",
       TextKind::kNumber, "11"},
      {"position past end", "[1, 2]", "2", TextKind::kNone, ""},
      {"digits name a member", R"({"0": true})", "0", TextKind::kTrue, "true"},
      {"name on array", "[1]", "a", TextKind::kNone, ""},
      {"escaped dot", R"({"a.b": "x", "a": {"b": "y"}})", "a\\.b",
       TextKind::kString, R"("x")"},
      {"escaped key in document", R"({"\u0061": 1})", "a", TextKind::kNumber,
       "1"},
      {"last duplicate wins", R"({"a": 1, "a": 2})", "a", TextKind::kNumber,
       "2"},
      {"empty path", R"({"": 1})", "", TextKind::kNone, ""},
      {"empty member name", R"({"": 1})", ".", TextKind::kNone, ""},
      {"object raw", "{\"a\" :\n { \"b\" : 1 } }", "a", TextKind::kObject,
       "{ \"b\" : 1 }"},
      {"unvalidated: cut short", R"({"a": {"b": [1, 2)", "a.b",
       TextKind::kArray, "[1, 2"},
      {"unvalidated: garbage after", R"({"a": 1} trailing)", "a",
       TextKind::kNumber, "1"},
      {"unvalidated: broken before", R"({"x" 5, "a": 1})", "a", TextKind::kNone,
       ""},
      {"unvalidated: open string", R"({"a": "abc)", "a", TextKind::kString,
       R"("abc)"},
      {"too deep", "{\"a\": " + Nest(kDefaultMaxDepth) + "}", "a",
       TextKind::kNone, ""},
      {"deep but within", "{\"a\": " + Nest(kDefaultMaxDepth - 1) + "}", "a",
       TextKind::kArray, ""},
  };
  // In the two depth rows the object around "a" uses up one level itself, so
  // Nest(kDefaultMaxDepth) inside it is one too deep and one level less is still found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawValue v = Query(c.text, c.path);
    EXPECT_EQ(v.kind, c.kind);
    if (std::string_view(c.raw).size() > 0) {
      EXPECT_EQ(v.raw, c.raw);
    }
  }
}

TEST(QueryTest, EveryCutStaysInBounds) {
  const std::string doc =
      R"({"a": {"b": [1, 2, {"c": "x\"y"}], "d": -1.5e3}, "e": null})";
  // The bound is inclusive, so the uncut document is tried as well; n = 0 gives an empty vector,
  // whose data() may be null.
  for (size_t n = 0; n <= doc.size(); ++n) {
    // A copy of exactly n bytes, so that the sanitizers see any read past.
    const std::vector<char> cut(doc.begin(), doc.begin() + n);
    const std::string_view text(cut.data(), cut.size());
    for (const char* path : {"a.b.2.c", "a.d", "e", "a.b.-1", "a"}) {
      RawValue v = Query(text, path);
      // Both decoders run on whatever kind was found, so StringValue also meets numbers and
      // containers. Their results are dropped because memory errors are what matters here.
      if (v.exists()) {
        EXPECT_GE(v.raw.data(), text.data());
        // The end of the view may coincide with the end of the text, as it does when the cut falls
        // inside the value.
        EXPECT_LE(v.raw.data() + v.raw.size(), text.data() + text.size());
        (void)StringValue(v);
        (void)NumberValue(v);
      }
    }
  }
}

TEST(RawValueTest, MemberAndElement) {
  const std::string doc = R"({"a": 1, "b": [10, 20, 30], "a": 3})";
  ASSERT_TRUE(ValidText(doc));
  // The assertion above ends the test on failure, so ValidatedValue receives only text that has
  // passed ValidText.
  RawValue top = ValidatedValue(doc);
  EXPECT_EQ(top.kind, TextKind::kObject);
  EXPECT_EQ(FindMember(top, "a").raw, "3");
  EXPECT_FALSE(FindMember(top, "c").exists());
  RawValue b = FindMember(top, "b");
  EXPECT_EQ(ElementCount(b), 3u);
  // Negative positions count from the end: of three elements, -1 is "30" and -3 is "10", while 3
  // and -4 fall just outside and give an empty raw text. INT64_MIN is included because negating it
  // overflows int64_t.
  struct Case {
    int64_t index;
    const char* raw;
  } cases[] = {{0, "10"}, {2, "30"}, {-1, "30"},     {-3, "10"},
               {3, ""},   {-4, ""},  {INT64_MIN, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(FindElement(b, c.index).raw, c.raw);
  }
  // Asking an object for an element, or an array for a member, counts as absent and not as an
  // error.
  EXPECT_FALSE(FindElement(top, 0).exists());
  EXPECT_FALSE(FindMember(b, "a").exists());

  std::vector<std::string> keys;
  // Returning false ends the walk. The callback does so once two keys are stored, so the second
  // "a" at the end of the document is not collected.
  ForEachMember(top, [&](std::string_view key, const RawValue&) {
    keys.emplace_back(key);
    return keys.size() < 2;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// The raw values are built by hand, which lets malformed text reach the decoders without passing
// through a search. Half a surrogate pair or a broken escape decodes to U+FFFD (ef bf bd), whereas
// the pair d83d de00 combines to U+1F600.
TEST(RawValueTest, StringsAndNumbers) {
  struct Case {
    const char* label;
    const char* raw;
    // Decides what happens to bytes that are not UTF-8: false keeps ff as it is, true turns it
    // into U+FFFD and leaves the valid pair c3 a9 after it alone.
    bool repair;
    // Where hex digits follow a hex escape, the literal is split in two; otherwise the compiler
    // would read "\xbd12" as one escape.
    std::string want;
  } cases[] = {
      {"plain", R"("abc")", false, "abc"},
      {"escapes", R"("a\"b\\c\/d\b\f\n\r\t")", false, "a\"b\\c/d\b\f\n\r\t"},
      {"unicode", R"("\u00e9\u4e2d")", false, "\xc3\xa9\xe4\xb8\xad"},
      {"surrogate pair", R"("\ud83d\ude00")", false, "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", false, "\xef\xbf\xbdx"},
      {"lone low surrogate", R"("\ude00")", false, "\xef\xbf\xbd"},
      {"broken unicode escape", R"("\u12")", false,
       "\xef\xbf\xbd"
       "12"},
      {"cut short", R"("ab)", false, "ab"},
      {"cut after backslash", "\"ab\\\"", false, "ab\""},
      {"invalid utf8 kept", "\"a\xff\"", false, "a\xff"},
      {"invalid utf8 repaired", "\"a\xff\xc3\xa9\"", true,
       "a\xef\xbf\xbd\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StringValue(RawValue{TextKind::kString, c.raw}, c.repair),
              c.want);
  }
  // Numbers out of range do not fail: too large gives an infinity of the same sign, too small
  // gives 0, and a lone minus gives 0.
  struct NumCase {
    const char* raw;
    double want;
  } nums[] = {{"17", 17},          {"-1.5e3", -1500},
              {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
              {"1e-400", 0},       {"-", 0}};
  for (const NumCase& c : nums) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(NumberValue(RawValue{TextKind::kNumber, c.raw}), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base::json
