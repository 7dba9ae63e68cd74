/*
 * Compares a one-line dump of each syntax tree with an expected string, so a table row checks
 * shape, flags and group numbers together. Refusals travel through the same string, which lets one
 * table mix trees and error messages. Further tables check refused texts, the rewriting of counted
 * repetitions, the limits, and the text with its capturing groups removed. Each case builds its
 * own tree, so rows can be added or reordered freely.
 */
#include "src/grok/regexp_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::grok {
namespace {

// Folds a failure into the returned string, so a row can expect an exact refusal and an unexpected
// one shows its reason in the mismatch.
std::string Dump(std::string_view text, bool simplify = false) {
  base::Result<RegexpTree> tree =
      simplify ? ParseSimplifiedRegexp(text) : ParseRegexp(text);
  if (!tree.ok()) return "error: " + tree.error().message();
  return DumpRegexp(tree->root());
}

TEST(RegexpSyntaxTest, ReadsTrees) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string tree;
  };
  // Operators bind to the last character, so "ab*" splits the run, and so does "+" after a quoted
  // text. A leading "n" in the dump marks a lazy operator: under (?U) "a*" gives nstar and "a*?"
  // gives star. "cc?" marks a class whose listed ranges are incomplete. In the complement row the
  // class covers all but the last code point, so U+10FFFF alone remains. The final row is accepted
  // although "a**" is refused, because the flag group stands between the two stars.
  const Case cases[] = {
      {"literal run", "abc", "lit{abc}"},
      {"repetition takes the last character", "ab*",
       "cat{lit{a} star{lit{b}}}"},
      {"non-capturing group joins literals", "(?:ab)c", "lit{abc}"},
      {"named capture", "(?P<x>a)b", "cat{cap{1,x:lit{a}} lit{b}}"},
      {"plain capture", "(a)", "cap{1:lit{a}}"},
      {"alternation flattened", "(?:a|b)|c", "alt{lit{a} lit{b} lit{c}}"},
      {"empty branch", "a|", "alt{lit{a} emp}"},
      {"anchors", "^a$", "cat{bot lit{a} eot}"},
      {"multi-line anchors", "(?m)^a$", "cat{bol lit{a} eol}"},
      {"dots", ".(?s:.)", "cat{dnl dot}"},
      {"text anchors and boundaries", "\\A\\b\\B\\z", "cat{bot wb nwb eot}"},
      {"lazy", "a+?", "nplus{lit{a}}"},
      {"ungreedy flag swaps", "(?U)a*a*?", "cat{nstar{lit{a}} star{lit{a}}}"},
      {"counted", "a{2,3}", "rep{2,3:lit{a}}"},
      {"brace not a repetition", "a{,2}", "lit{a{,2}}"},
      {"leading zero is literal", "a{01}", "lit{a{01}}"},
      {"huge count is literal", "a{99999999999}", "lit{a{99999999999}}"},
      {"quoted text", "\\Qa.b\\E+", "cat{lit{a.} plus{lit{b}}}"},
      {"quoted to the end", "\\Q(a", "lit{(a}"},
      {"escapes", "\\x41\\x{42}\\101\\n\\.", "lit{ABA\n.}"},
      {"fold literal", "(?i)ab1", "cat{litfold{ab} lit{1}}"},
      {"reversed range", "[c-a-]", "error: invalid character class range"},
      {"class ranges merged", "[a-cb-dx]", "cc{a-dx}"},
      {"bracket first is literal", "[]a]", "cc{]a}"},
      {"dash at the ends", "[-a-]", "cc{-a}"},
      {"perl class", "\\d", "cc{0-9}"},
      {"perl class in brackets", "[\\dx]", "cc{0-9x}"},
      {"posix class", "[[:xdigit:]]", "cc{0-9A-Fa-f}"},
      {"negated class complements", "[^\\x00-\\x{10FFFE}]", "cc{\U0010FFFF}"},
      {"fold class adds the other case and the folding signs", "(?i)[k]",
       "cc{Kk\u212a}"},
      {"fold class s", "(?i)[s]", "cc{Ss\u017f}"},
      {"unicode class is unknown", "\\pL", "cc?{}"},
      {"unicode class in brackets", "[a\\p{Greek}]", "cc?{a}"},
      {"flag group resets nothing before it", "a(?i)b",
       "cat{lit{a} litfold{b}}"},
      {"empty group", "()", "cap{1:emp}"},
      {"flags only", "(?i)", "emp"},
      {"empty flags group", "(?)a", "lit{a}"},
      {"repeat of a flag-separated item", "a*(?i)*", "star{star{lit{a}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Dump(c.text), c.tree);
  }
}

TEST(RegexpSyntaxTest, RefusesWhatTheEngineRefuses) {
  // "a{1001}" is refused as a repetition that is too large, whereas the far longer count in the
  // table above does not read as a repetition at all and stays literal. "\\x{110000}" is one past
  // the last code point, and "\xff" is not valid UTF-8.
  const char* bad[] = {
      "(",     "a)",    "[a",      "a**",     "a{2}{3}",     "*a",
      "a|*",   "{2}",   "a{1001}", "a{3,2}",  "\\1",         "\\8",
      "a\\",   "\\xZ1", "\\x{}",   "(?P<>a)", "(?P=a)",      "(?<a>x)",
      "(?i-)", "(?-)",  "(?--i)",  "(?z)",    "[[:foo:]]",   "[\\b]",
      "[z-a]", "\\Z",   "\\e",     "[a-\\d]", "\\x{110000}", "\xff",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRegexp(text).ok());
  }
}

TEST(RegexpSyntaxTest, SimplifiesCountedRepetitions) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string tree;
  };
  // "a{1,3}" has one required copy and two optional ones, nested as a(a(a)?)? so that the second
  // is tried after the first has matched. "a{2,}" needs 2-1 = 1 plain copy before the plus.
  // Laziness carries over to each nested optional. The copies stay separate operands instead of
  // joining into one literal.
  const Case cases[] = {
      {"exact", "a{3}", "cat{lit{a} lit{a} lit{a}}"},
      {"zero", "a{0}", "emp"},
      {"one", "a{1}", "lit{a}"},
      {"at least", "a{2,}", "cat{lit{a} plus{lit{a}}}"},
      {"star form", "a{0,}", "star{lit{a}}"},
      {"plus form", "a{1,}", "plus{lit{a}}"},
      {"range nests optionals", "a{1,3}",
       "cat{lit{a} que{cat{lit{a} que{lit{a}}}}}"},
      {"lazy range", "a{0,2}?", "nque{cat{lit{a} nque{lit{a}}}}"},
      {"inside groups", "(?P<x>b{2})", "cap{1,x:cat{lit{b} lit{b}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Dump(c.text, /*simplify=*/true), c.tree);
  }
}

TEST(RegexpSyntaxTest, LimitsBoundTheWork) {
  // Small limits let short texts cross each bound.
  RegexpLimits limits;
  limits.max_depth = 50;
  limits.max_nodes = 1000;
  limits.max_text = 4096;
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  // The copies row expands to 40*40 = 1600 uses of "ab", above 1000 nodes even though copies share
  // their operand, since shared nodes count once per use. "a{0,100}" is shallow as written but
  // becomes 100 nested optionals, deeper than 50. The 3000 dots fit within max_text and are
  // stopped by the node limit.
  const Case cases[] = {
      {"nesting within", std::string(40, '(') + std::string(40, ')'), true},
      {"nesting beyond", std::string(60, '(') + std::string(60, ')'), false},
      {"copies beyond", "(?:(?:ab){40}){40}", false},
      {"copies within", "(?:ab){30}", true},
      {"deep optional chain", "a{0,100}", false},
      {"text too long", std::string(5000, 'a'), false},
      {"many nodes", std::string(3000, '.'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both steps must run here, because some rows cross a limit during simplification and not
    // while being read.
    EXPECT_EQ(ParseSimplifiedRegexp(c.text, limits).ok(), c.ok);
  }
}

TEST(RegexpSyntaxTest, CaptureFreeTextAndCaptureCount) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string free;
    size_t captures;  // after simplification
  };
  // Parentheses in a class, after a backslash or inside \\Q...\\E open no group and must stay as
  // they are. In the repeated row the text has one group, but simplification makes three copies of
  // it, so the count is 3 while the rewritten text keeps its {3}.
  const Case cases[] = {
      {"named and plain", "(?P<a>x)(y)[(]\\(", "(?:x)(?:y)[(]\\(", 2},
      {"none", "a(?:b)", "", 0},
      {"repeated capture counts each copy", "(?:(?P<d>\\d)){3}",
       "(?:(?:\\d)){3}", 3},
      {"quoted paren", "\\Q(\\E(?P<n>a)", "\\Q(\\E(?:a)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<RegexpTree> tree = ParseSimplifiedRegexp(c.text);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    // The tree holds offsets into the source text, so it must be paired with the same text it was
    // read from, even after simplification.
    EXPECT_EQ(CaptureFreeText(c.text, *tree), c.free);
    EXPECT_EQ(CountCaptures(tree->root()), c.captures);
  }
}

}  // namespace
}  // namespace quorvane::grok
