/*
 * Checks the risk score, the step layouts and the anchored runner on small patterns compiled
 * against one shared test context. Tests of the analysis stop after compaction and configuration,
 * so they can also inspect shapes that the full build would refuse. Tests of the runner go through
 * the full build and make one attempt at the start of a line, then compare the slots as strings.
 */
#include "src/grok/match/matcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/grok/match/test_context.h"

namespace quorvane::grok::match {
namespace {

// A failed compile is recorded without ending the test and yields an empty list, so a caller that
// indexes the steps must first assert their count.
Steps Configured(std::string_view pattern) {
  const MapContext ctx = DefaultTestContext();
  std::optional<Steps> steps = CompileSteps(pattern, ctx);
  EXPECT_TRUE(steps.has_value()) << pattern;
  if (!steps.has_value()) return {};
  Steps out = Compact(std::move(*steps));
  Configure(&out);
  return out;
}

// The score is not the whole rule: a lone greedy run scores 0 and is still refused, while the same
// run before a literal is accepted. The second and third patterns differ in the optional group at
// the end, which lifts the score from 8 to 10 and turns acceptance into refusal.
TEST(ConstructionTest, RiskScoreAndAcceptance) {
  struct Case {
    std::string pattern;
    int64_t score;
    bool use;
  };
  const Case cases[] = {
      {"%{WORD} %{WORD} %{WORD} %{WORD} %{GREEDYDATA}1%{GREEDYDATA}2"
       "%{GREEDYDATA}3%{GREEDYDATA}4%{GREEDYDATA}5%{GREEDYDATA}6"
       "%{GREEDYDATA}7%{GREEDYDATA}8",
       10, false},
      {"%{GREEDYDATA:a},%{GREEDYDATA:b};%{GREEDYDATA:m}:%{GREEDYDATA:y}!", 8,
       true},
      {"%{GREEDYDATA:a},%{GREEDYDATA:b};%{GREEDYDATA:m}:%{GREEDYDATA:y}!(?:z)?",
       10, false},
      {"%{WORD:w} %{INT:n}", 0, true},
      {"%{GREEDYDATA:m}", 0, false},
      {"%{GREEDYDATA:m}x", 0, true},
  };
  for (const Case& c : cases) {
    const Steps steps = Configured(c.pattern);
    EXPECT_EQ(RiskScore(steps), c.score) << c.pattern;
    EXPECT_EQ(ShouldUse(steps), c.use) << c.pattern;
  }
}

TEST(ConstructionTest, BudgetStepsCountNestedSteps) {
  EXPECT_EQ(BudgetSteps({}), 1);
  const Steps steps = Configured("%{WORD:w} (?:a%{INT:n})?");
  ASSERT_EQ(steps.size(), 3U);
  // Three top-level steps plus the two inside the optional group make 5.
  EXPECT_EQ(BudgetSteps(steps), 5);
}

TEST(ConstructionTest, ContextAndSummaries) {
  const Steps steps = Configured(R"(%{WORD:w}(?:\[%{INT:n}\])? %{DATA:a}\s+x)");
  ASSERT_EQ(steps.size(), 6U);
  EXPECT_EQ(steps[0].parser->next_literal, "");
  EXPECT_TRUE(steps[1].optional);
  EXPECT_EQ(steps[1].opt_prefix, " ");
  EXPECT_TRUE(steps[1].opt_prefix_skips);
  EXPECT_TRUE(steps[1].deterministic_optional);
  // The literal lies beyond the whitespace step, so both are recorded. This is the pair that makes
  // the data reader stop before the spaces.
  EXPECT_EQ(steps[3].parser->next_literal, "x");
  EXPECT_TRUE(steps[3].parser->has_next_parser);
  EXPECT_EQ(steps[3].parser->next_parser, Kind::kSpacePlus);
  // The optional step adds nothing here, since its brackets and one digit alone need three bytes.
  EXPECT_EQ(steps[0].tail_min_width, 1 + 1 + 1 + 1);
  EXPECT_FALSE(NeedsBacktracking(steps));
}

// None stands for a refused build as well as a declined line, but a refused build has already
// failed the expectation.
std::optional<std::vector<std::string>> RunStart(std::string_view pattern,
                                                 std::string_view line) {
  const MapContext ctx = DefaultTestContext();
  std::optional<Program> program = BuildProgramFromText(pattern, ctx);
  EXPECT_TRUE(program.has_value() && program->anchored.has_value())
      << pattern;
  if (!program.has_value()) return std::nullopt;
  // Slots that a run leaves alone stay empty views, hence the empty strings in the expected
  // vectors.
  std::vector<std::string_view> out(7);
  if (!MatchStart(*program, out, line)) return std::nullopt;
  return std::vector<std::string>(out.begin(), out.end());
}

// In "abx:12" the word takes the x, so the optional literal is absent. In the last case 256 is too
// large for an address, and the text is read as a host name of four labels.
TEST(AnchoredDissectTest, Runs) {
  using V = std::vector<std::string>;
  struct Case {
    std::string pattern;
    std::string line;
    std::optional<V> want;
  };
  const Case cases[] = {
      {"%{WORD:a} %{GREEDYDATA:b}", "one two\nthree",
       V{"", "", "", "one", "two", "", ""}},
      {"%{WORD:a} %{GREEDYLINES:b}", "one two\nthree",
       V{"", "", "", "one", "two\nthree", "", ""}},
      {"%{WORD:a} %{GREEDYDATA:b}", "one ", V{"", "", "", "one", "", "", ""}},
      {"%{WORD:a}x?:%{INT:n}", "ab:12", V{"", "12", "", "ab", "", "", ""}},
      {"%{WORD:a}x?:%{INT:n}", "abx:12", V{"", "12", "", "abx", "", "", ""}},
      {"%{WORD:w} %{INT:n} %{INT:b}", "a 1", std::nullopt},
      {"^%{WORD:w} %{INT:n}$", "a 1 ", std::nullopt},
      {"^%{WORD:w} %{INT:n}$", "a 1", V{"a", "1", "", "", "", "", ""}},
      {"%{IPORHOST:a} %{WORD:w} %{URIPATHPARAM:b} %{GREEDYDATA:m}",
       "10.0.0.256 GET /a?b=1 HTTP/1.1 200",
       V{"GET", "", "", "10.0.0.256", "/a?b=1", "HTTP/1.1 200", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunStart(c.pattern, c.line), c.want) << c.pattern << " on " << c.line;
  }
}

TEST(AnchoredDissectTest, NoRunnerForGroupsAlternativesOrBacktracking) {
  const MapContext ctx = DefaultTestContext();
  for (std::string_view pattern :
       {"%{WORD:w} (?:a%{INT:n})?", "%{WORD:w} (?:a|b)",
        "%{GREEDYDATA:a},%{GREEDYDATA:b}!"}) {
    std::optional<Program> program = BuildProgramFromText(pattern, ctx);
    // Asserting the build first keeps a refused pattern from passing as one without a runner.
    ASSERT_TRUE(program.has_value()) << pattern;
    EXPECT_FALSE(program->anchored.has_value()) << pattern;
  }
}

}  // namespace
}  // namespace quorvane::grok::match
