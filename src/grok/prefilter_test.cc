/*
 * Checks the prefilter at three levels: the parts derived from an expression, the verdict on
 * sample lines, and the helpers that select, limit and search the literal texts. Expressions go
 * through the real parser, so the expected parts also depend on the shape of the simplified tree.
 * A change in how the parser simplifies can therefore fail these tests with the prefilter
 * untouched.
 */
#include "src/grok/prefilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::grok {
namespace {

using Strings = std::vector<std::string>;

TEST(PrefilterTest, BuildsTheLiteralParts) {
  struct Case {
    const char* label;
    std::string_view text;
    bool none;
    std::string anchored, contains;
    Strings set;
    bool exact;
    Strings required;
  };
  // In `^(?:GET|POST)$` the prefix walk stops at the alternation and the branches share no chunk,
  // so the set alone is left. `a{2}b\d` yields "aab" although neither prefix walk reads through a
  // repetition node, so the tree must hold the copies written out. Its chunks are below two bytes,
  // so nothing is required.
  const Case cases[] = {
      {"anchored exact",
       "^GET /x$",
       false,
       "GET /x",
       "",
       {"GET /x"},
       true,
       {"GET /x"}},
      {"exact set of two",
       "^(?:GET|POST)$",
       false,
       "",
       "",
       {"GET", "POST"},
       true,
       {}},
      {"prefix and required",
       "abc.*def",
       false,
       "",
       "abc",
       {},
       false,
       {"abc", "def"}},
      {"no literal", "[a-z]+", true, "", "", {}, false, {}},
      {"case-insensitive", "(?i)abc", true, "", "", {}, false, {}},
      {"class of nine",
       "[a-i]",
       false,
       "",
       "",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
       false,
       {}},
      {"class of ten fails the set", "[a-j]", true, "", "", {}, false, {}},
      {"alternation keeps common chunks",
       "ab.*cd|cd.*ab",
       false,
       "",
       "",
       {},
       false,
       {"ab"}},
      {"four longest required, in order",
       "aa.bbbbb.cc.dddd.eee.f",
       false,
       "",
       "aa",
       {},
       false,
       {"aa", "bbbbb", "dddd", "eee"}},
      {"capture prefix", "(?P<x>ab)\\d", false, "", "ab", {}, false, {"ab"}},
      {"prefix through a counted repetition",
       "a{2}b\\d",
       false,
       "",
       "aab",
       {},
       false,
       {}},
      {"anchored prefix through a plus",
       "^(?:ab)+x",
       false,
       "ab",
       "",
       {},
       false,
       {"ab"}},
      {"word boundary ends the prefix",
       "\\bfoo\\d",
       false,
       "",
       "",
       {},
       false,
       {"foo"}},
      {"multi-line anchor is not exact",
       "(?m)^ab$",
       false,
       "",
       "ab",
       {"ab"},
       false,
       {"ab"}},
      {"optional part lists no set",
       "ab(?:cd)?",
       false,
       "",
       "ab",
       {},
       false,
       {"ab"}},
      {"negated class never lists", "x[^a]", false, "", "x", {}, false, {}},
      {"fold class lists its folds",
       "(?i:[k])z",
       false,
       "",
       "",
       {"Kz", "kz", "\u212az"},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<const RegexpPrefilter> pf = BuildRegexpPrefilter(c.text);
    if (c.none) {
      EXPECT_EQ(pf, nullptr);
      continue;
    }
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->anchored_prefix(), c.anchored);
    EXPECT_EQ(pf->literal_prefix(), c.contains);
    // Compared as vectors, so order counts: members follow the ranges of a class or the branches
    // as listed.
    EXPECT_EQ(pf->literal_set(), c.set);
    EXPECT_EQ(pf->literal_exact(), c.exact);
    EXPECT_EQ(pf->required(), c.required);
  }
}

TEST(PrefilterTest, RejectsOnlyLinesThatCannotMatch) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string_view line;
    // False says only that the line may match; the search itself still has to decide.
    bool rejects;
  };
  // For `x(?:a|b)y` the line `..xcy..` holds the prefix x and gets as far as the set test, where
  // neither xay nor xby occurs. For `^(?:ab)+x` the line `zabx` contains ab but does not start
  // with it.
  const Case cases[] = {
      {"exact member", "^GET /x$", "GET /x", false},
      {"longer than the member", "^GET /x$", "GET /xy", true},
      {"other member", "^(?:GET|POST)$", "POST", false},
      {"no member", "^(?:GET|POST)$", "PUT", true},
      {"in order", "abc.*def", "xabcydefz", false},
      {"out of order", "abc.*def", "defabc", true},
      {"missing", "abc.*def", "abcde", true},
      {"anchored prefix", "^(?:ab)+x", "abx", false},
      {"anchored prefix elsewhere", "^(?:ab)+x", "zabx", true},
      {"some member of a set", "x(?:a|b)y", "..xby..", false},
      {"no member of a set", "x(?:a|b)y", "..xcy..", true},
      {"optional part absent", "ab(?:cd)?", "zab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<const RegexpPrefilter> pf = BuildRegexpPrefilter(c.text);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->Rejects(c.line), c.rejects);
  }
}

TEST(PrefilterTest, SelectRequiredLiteralAtoms) {
  struct Case {
    const char* label;
    Strings chunks;
    size_t max;
    Strings want;
  };
  // With a limit of one the longest text wins over the first: yyy, not xx.
  const Case cases[] = {
      {"short chunks dropped", {"a", "bb", "c"}, 4, {"bb"}},
      {"repeat of the previous candidate skipped",
       {"ab", "x", "ab", "cd"},
       4,
       {"ab", "cd"}},
      {"longest kept, earlier first among equals, back in order",
       {"aa", "bbbbb", "cc", "dddd", "eee", "f"},
       4,
       {"aa", "bbbbb", "dddd", "eee"}},
      {"limit of one", {"xx", "yyy", "zz"}, 1, {"yyy"}},
      {"empty", {}, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SelectRequiredLiteralAtoms(c.chunks, c.max), c.want);
  }
}

TEST(PrefilterTest, RequiredLiteralRejects) {
  struct Case {
    const char* label;
    std::string_view line;
    std::string_view prefix;
    Strings required;
    bool rejects;
  };
  // `aba` holds both ab and ba, but they share the b: after ab the search goes on at index 2 and
  // finds no ba. In `ab-x` the prefix uses up the first ab, so the second is looked for in `-x`.
  // The prefix q differs from the first required text and is not tested at all, so cd and ab are
  // searched for in plain order.
  const Case cases[] = {
      {"nothing required", "x", "", {}, false},
      {"in order", "a-b-c", "", {"a", "b", "c"}, false},
      {"overlap not allowed", "aba", "", {"ab", "ba"}, true},
      {"prefix must lead", "xab-cd", "ab", {"ab", "cd"}, true},
      {"prefix leads", "ab-cd", "ab", {"ab", "cd"}, false},
      {"prefix counts once", "ab-x", "ab", {"ab", "ab"}, true},
      {"prefix unlike the first text searches anywhere",
       "zzcd-ab",
       "q",
       {"cd", "ab"},
       false},
      {"empty texts are skipped", "abc", "", {"", "b"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RequiredLiteralRejects(c.line, c.prefix, c.required), c.rejects);
  }
}

TEST(PrefilterTest, ChunkAndSetLimits) {
  // Holds 33 literals of two bytes, with dots between them so that they stay separate chunks.
  base::Result<RegexpTree> tree = ParseSimplifiedRegexp(
      "a1.b2.c3.d4.e5.f6.g7.h8.i9.j10.k11.l12.m13.n14.o15.p16.q17.r18.s19."
      "t20.u21.v22.w23.x24.y25.z26.A27.B28.C29.D30.E31.F32.G33");
  ASSERT_TRUE(tree.ok());
  Strings chunks;
  // After 32 chunks nothing is left of the limit, so the next part fails, even a dot that has no
  // text of its own.
  EXPECT_FALSE(RegexpRequiredLiteralChunks(tree->root(), 32, &chunks));
  // Passes because the last literal uses up the limit exactly and no part follows it.
  EXPECT_TRUE(RegexpRequiredLiteralChunks(tree->root(), 33, &chunks));

  base::Result<RegexpTree> product =
      ParseSimplifiedRegexp("[ab][ab][ab][ab][ab][ab]");
  ASSERT_TRUE(product.ok());
  Strings set;
  // Five classes reach 32 texts, which is still allowed; the sixth doubles that and fails.
  EXPECT_FALSE(ExactLiteralSet(product->root(), 32, &set));  // 64 texts
  // The vector can be passed again after a failure, since the call clears it first.
  EXPECT_TRUE(ExactLiteralSet(product->root(), 64, &set));
  EXPECT_EQ(set.size(), 64u);
}

}  // namespace
}  // namespace quorvane::grok
