#include "src/grok/oracle/oracle.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/grok/default_patterns.h"

namespace quorvane::grok::oracle {
namespace {

// Every default name in a few shapes, each with generated lines and their
// mutations: whatever the fast road accepts it must read as the regular
// expression does.
TEST(FastRoadOracleTest, DefaultNamesAgreeWithTheRegularExpression) {
  PatternMap defaults = CopyDenormalizedDefalutPatterns();
  PatternStorage storage({&defaults});
  std::mt19937_64 rng(20261218);
  const char* types[] = {"", ":int", ":float", ":bool", ":string"};
  int lines = 0;
  int accepts = 0;
  std::map<std::string, int> accepted_by_pattern;
  std::vector<std::string> differences;
  // One difference per pattern is enough to find its cause.
  std::set<std::string> reported;
  size_t index = 0;
  for (const auto& [name, definition] : CopyDefalutPatterns()) {
    const std::string typed = std::string(types[index++ % 5]);
    const std::string shapes[] = {
        "%{" + name + ":v}",
        "%{" + name + ":v" + (typed.empty() ? ":int" : typed) + "}",
        "^%{" + name + ":v}$",
        "%{" + name + ":v} %{WORD:w}",
        "\\[%{" + name + ":v}\\] %{GREEDYDATA:m}",
    };
    for (const std::string& pattern : shapes) {
      std::optional<Roads> roads = CompileRoads(pattern, storage);
      ASSERT_TRUE(roads.has_value()) << pattern;
      std::optional<LineGenerator> gen =
          LineGenerator::Make(roads->slow->pattern().Denormalized());
      ASSERT_TRUE(gen.has_value()) << pattern;
      for (int i = 0; i < 40; ++i) {
        const std::string line = gen->Generate(rng);
        for (const std::string& candidate : {line, Mutate(line, rng)}) {
          ++lines;
          const Verdict v = Compare(*roads, candidate);
          accepts += v.fast_accepts;
          accepted_by_pattern[pattern] += v.fast_accepts;
          if (!v.difference.empty() && differences.size() < 40 &&
              reported.insert(pattern).second) {
            differences.push_back(pattern + " on '" + candidate +
                                  "': " + v.difference);
          }
        }
      }
    }
  }
  for (const std::string& d : differences) ADD_FAILURE() << d;
  // The fast road must be taken at all for the comparison to mean anything.
  EXPECT_GT(accepts, lines / 10);
  EXPECT_GT(accepted_by_pattern["%{IPORHOST:v} %{WORD:w}"], 0);
}

TEST(LineGeneratorTest, GeneratedLinesMatchTheirPattern) {
  PatternMap defaults = CopyDenormalizedDefalutPatterns();
  PatternStorage storage({&defaults});
  std::optional<Roads> roads = CompileRoads("%{COMBINEDAPACHELOG}", storage);
  ASSERT_TRUE(roads.has_value());
  std::optional<LineGenerator> gen =
      LineGenerator::Make(roads->slow->pattern().Denormalized());
  ASSERT_TRUE(gen.has_value());
  std::mt19937_64 rng(7);
  int matched = 0;
  for (int i = 0; i < 50; ++i) {
    matched += roads->slow->Run(gen->Generate(rng), false).ok() ? 1 : 0;
  }
  EXPECT_GT(matched, 25);
}

}  // namespace
}  // namespace quorvane::grok::oracle
