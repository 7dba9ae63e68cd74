/*
 * Checks the pattern compiler by turning step lists into short strings and comparing them with
 * expected text. The helpers recurse through groups, alternatives and wrapped parsers, so one
 * string shows the whole tree. Tables of patterns cover accepted forms and refusals, and further
 * tests cover referenced patterns, redefined primitive names, the depth limit and class
 * membership. Kinds are printed as numbers, so the expected strings depend on the order of the
 * Kind values.
 */
#include <string>

#include <gtest/gtest.h>

#include "src/grok/match/program.h"
#include "src/grok/match/test_context.h"

namespace quorvane::grok::match {
namespace {

// Declared early because DescribeStep and Describe call each other.
std::string Describe(const Steps& steps);

// Writes the kind number, the destination after ">", then one letter or digit per flag. "P20>5es"
// is kind 20 writing field 5 with allow_empty and dot_all, and "P191" is kind 19 with single_char
// set, not kind 191.
std::string DescribeParser(const Parser& p) {
  std::string out = "P" + std::to_string(static_cast<int>(p.kind));
  if (p.dst >= 0) out += ">" + std::to_string(p.dst);
  if (p.allow_empty) out += "e";
  if (p.dot_all) out += "s";
  if (p.single_char) out += "1";
  if (!p.next_literal.empty()) out += "~" + p.next_literal;
  // A wrapped parser shows its prefix, inner parser and suffix in brackets. In
  // "P0>2~][[|P0>2~]|]]" the first "]" is the next literal, and the "[" after the opening bracket
  // is the prefix.
  if (p.inner != nullptr) {
    out += "[" + p.wrap_prefix + "|" + DescribeParser(*p.inner) + "|" +
           p.wrap_suffix + "]";
  }
  return out;
}

// A leading "?" marks an optional step. A trailing ">" is the step's own capture, separate from a
// parser's destination: "G(P0>6)>2" writes field 6 inside and field 2 around it.
std::string DescribeStep(const Step& s) {
  std::string out = s.optional ? "?" : "";
  if (!s.literal.empty()) out += "'" + s.literal + "'";
  if (s.parser != nullptr) out += DescribeParser(*s.parser);
  if (s.group != nullptr) out += "G(" + Describe(s.group->steps) + ")";
  if (!s.alternatives.empty()) {
    out += "A(";
    for (size_t i = 0; i < s.alternatives.size(); ++i) {
      if (i > 0) out += "|";
      out += Describe(s.alternatives[i]->steps);
    }
    out += ")";
  }
  if (s.capture >= 0) out += ">" + std::to_string(s.capture);
  return out;
}

std::string Describe(const Steps& steps) {
  std::string out;
  for (const Step& s : steps) {
    if (!out.empty()) out += " ";
    out += DescribeStep(s);
  }
  return out;
}

// Kept apart from the empty string, which means success with no steps, as for "(?:ab){0}".
constexpr char kRefused[] = "refused";

TEST(CompileStepsTest, StepListsAndRefusals) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  // Field numbers come from the test context: the expected strings show w as 0, n as 1 and x as 2.
  const Case cases[] = {
      {"%{WORD:w} %{INT:n}", "P0>0 ' ' P5>1"},
      {"%{INT:n}?", "?P5>1"},
      {"%{INT:n}{0,1}", "?P5>1"},
      {"%{INT:n}{1}", "P5>1"},
      {"%{INT:n}{2}", kRefused},
      {"%{INT:n}*", kRefused},
      {"%{INT:n}+", kRefused},
      {"%{INT:n}??", kRefused},
      {"(?s)(?:.*)", "P20es"},
      {"(?s)(?:.+)", "P20s"},
      {"(?s).*", kRefused},
      {"(?i)abc", kRefused},
      {"%{GREEDYLINES:m}", "P20>5es"},
      {"%{GREEDYDATA:m}", "P20>5e"},
      {"%{SPACE}", "P23"},
      {"a|b", "A('a'|'b')"},
      {"a|", "A('a'|)"},
      {"(?:ab){0}", ""},
      {"(?:ab){2,3}", "G('ab') G('ab') ?G('ab')"},
      {"(?:ab){17}", kRefused},
      {"(?:ab){2,}", kRefused},
      {"(?:ab)?", "?'ab'"},
      {R"((?:\[%{WORD:x}\])?)", "?P0>2~][[|P0>2~]|]]"},
      {R"((?:\[%{DATA:x}\])?)", "?G('[' P19>2e ']')"},
      {"^%{WORD:w}$", "P0>0"},
      {"%{WORD:w}$x", kRefused},
      {"x^", kRefused},
      {"(?:^a)", kRefused},
      {"a|%{WORD:w}$", kRefused},
      {"(?:a|%{WORD:w})$", "A('a'|P0>0)"},
      {"[a-f0-9]+", "P8"},
      {"[^ ]*", "P8e"},
      {"[]x]", kRefused},
      {"[^]", kRefused},
      {"[z-a]", kRefused},
      {"[[:alpha:]]", kRefused},
      {"[ab]?", kRefused},
      {R"(\s+)", "P22"},
      {R"(\.)", "'.'"},
      {R"(\d+)", kRefused},
      {R"(\w)", kRefused},
      {R"(\b)", kRefused},
      {R"(\012)", kRefused},
      {"\xC3\xA9?", kRefused},
      {"a.b", "'a' P191 'b'"},
      {"ab?c", "'a' ?'b' 'c'"},
      {"x+y", "P8 'y'"},
      {R"(\.\s+)", "'.' P22"},
      {"%{GREEDYDATA:a}%{WORD:b}", kRefused},
      {R"(%{DATA:a}\s+%{WORD:b})", kRefused},
      {"%{GREEDYDATA:a} %{WORD:b}", "P20>3e ' ' P0>4"},
      {R"(%{DATA:a}\s+x%{WORD:b})", "P19>3e P22 'x' P0>4"},
      {"%{WORD:zz}", kRefused},
      {"%{NOPE}", kRefused},
      {"", ""},
  };
  const MapContext ctx = DefaultTestContext();
  for (const Case& c : cases) {
    std::optional<Steps> steps = CompileSteps(c.pattern, ctx);
    EXPECT_EQ(steps.has_value() ? Describe(*steps) : kRefused, c.want)
        << c.pattern;
  }
}

TEST(CompileStepsTest, ReferencedPatterns) {
  struct Case {
    std::string foo;
    std::string pattern;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "%{FOO}", "'abc'"},
      {"abc", "%{FOO:x}", "'abc'>2"},
      {"%{WORD:y}", "%{FOO:x}", "G(P0>6)>2"},
      {"a)(?:b", "%{FOO}", kRefused},
      {"[a-z]+", "%{FOO:x}", "P8>2"},
  };
  for (const Case& c : cases) {
    // A fresh context for each case keeps one definition of FOO from reaching the next.
    MapContext ctx = DefaultTestContext();
    ctx.patterns["FOO"] = c.foo;
    std::optional<Steps> steps = CompileSteps(c.pattern, ctx);
    EXPECT_EQ(steps.has_value() ? Describe(*steps) : kRefused, c.want)
        << c.foo << " / " << c.pattern;
  }
}

TEST(CompileStepsTest, OwnDefinitionOfAPrimitiveNameIsCompiled) {
  MapContext ctx = DefaultTestContext();
  ctx.patterns["WORD"] = "[a-z]+";
  std::optional<Steps> own = CompileSteps("%{WORD}", ctx);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(Describe(*own), "P8");
  // Storing the default text again counts as no override, so the built-in parser is used and the
  // kind changes from 8 back to 0.
  ctx.patterns["WORD"] = ctx.defaults["WORD"];
  std::optional<Steps> same = CompileSteps("%{WORD}", ctx);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(Describe(*same), "P0");
}

TEST(CompileStepsTest, ReferenceChainsStopAtSixteenLevels) {
  // P1 is compiled at depth 1 and P16 at depth 16, which still passes. The final WORD is a
  // primitive and adds no level, so a chain of 17 fails at P17.
  for (int chain : {16, 17}) {
    MapContext ctx = DefaultTestContext();
    for (int i = 1; i < chain; ++i) {
      ctx.patterns["P" + std::to_string(i)] =
          "%{P" + std::to_string(i + 1) + "}";
    }
    ctx.patterns["P" + std::to_string(chain)] = "%{WORD:w}";
    EXPECT_EQ(CompileSteps("%{P1}", ctx).has_value(), chain == 16) << chain;
  }
}

TEST(CharClassTest, Members) {
  std::optional<CharClass> dash = BuildCharClass("a-");
  ASSERT_TRUE(dash.has_value());
  EXPECT_TRUE(dash->table['a']);
  EXPECT_TRUE(dash->table['-']);
  EXPECT_FALSE(dash->table['b']);
  // Negation covers the full byte range, so newline and a non-ASCII byte are members.
  std::optional<CharClass> neg = BuildCharClass("^ ");
  ASSERT_TRUE(neg.has_value());
  EXPECT_FALSE(neg->table[' ']);
  EXPECT_TRUE(neg->table['\n']);
  EXPECT_TRUE(neg->table[0xC3]);
  // Inside a class "." is an ordinary character, so 'a' stays out.
  std::optional<CharClass> digits = BuildCharClass(R"(\d.)");
  ASSERT_TRUE(digits.has_value());
  EXPECT_TRUE(digits->table['7']);
  EXPECT_TRUE(digits->table['.']);
  EXPECT_FALSE(digits->table['a']);
}

}  // namespace
}  // namespace quorvane::grok::match
