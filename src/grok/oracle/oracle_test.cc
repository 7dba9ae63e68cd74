/*
 * Holds the fast road to the regular expression by running both over the same lines and failing on
 * the difference text that Compare returns. A pattern is compiled into Roads, the expanded text of
 * its slow side feeds a LineGenerator, and the generated lines go to Compare together with mutated
 * copies. Agreement proves nothing if the fast road turns the lines down, so the comparing tests
 * also count its accepts. Random engines start from fixed seeds, which lets a failing sequence be
 * repeated.
 */
#include "src/grok/oracle/oracle.h"

#include <cstdlib>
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
  // With the default of 25, a name gets 10 shapes * 25 lines * 2 candidates = 500 comparisons. A
  // value that atoi reads as 0 generates no lines, and the accept check at the end then fails
  // because 0 is not greater than 0.
  const int kLinesPerShape = std::getenv("ORACLE_LINES") != nullptr
                                 ? std::atoi(std::getenv("ORACLE_LINES"))
                                 : 25;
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
    // Names take the types in turn: the first gets none, the second ":int", the sixth none again.
    // The second shape falls back to ":int" so that it is typed on the untyped turns too.
    const std::string typed = std::string(types[index++ % 5]);
    const std::string shapes[] = {
        "%{" + name + ":v}",
        "%{" + name + ":v" + (typed.empty() ? ":int" : typed) + "}",
        "^%{" + name + ":v}$",
        "%{" + name + ":v} %{WORD:w}",
        "\\[%{" + name + ":v}\\] %{GREEDYDATA:m}",
        // The name on each step engine and behind the search.
        "(?:GET|POST) %{" + name + ":v}",
        "x=%{" + name + ":v} (?:%{INT:n}|-) %{WORD:w}",
        "%{GREEDYDATA:a}: %{" + name + ":v}",
        "%{WORD:a} (?:\\[%{" + name + ":v}\\] )?%{GREEDYDATA:m}",
        "%{NOTSPACE:a}=%{" + name + ":v" + typed + "} %{NOTSPACE:b}",
    };
    for (const std::string& pattern : shapes) {
      std::optional<Roads> roads = CompileRoads(pattern, storage);
      ASSERT_TRUE(roads.has_value()) << pattern;
      // The generator needs the expanded text, in which the references have already been replaced
      // by the regular expressions they name.
      std::optional<LineGenerator> gen =
          LineGenerator::Make(roads->slow->pattern().Denormalized());
      ASSERT_TRUE(gen.has_value()) << pattern;
      for (int i = 0; i < kLinesPerShape; ++i) {
        const std::string line = gen->Generate(rng);
        for (const std::string& candidate : {line, Mutate(line, rng)}) {
          ++lines;
          const Verdict v = Compare(*roads, candidate);
          accepts += v.fast_accepts;
          accepted_by_pattern[pattern] += v.fast_accepts;
          // The insert stands last because it has a side effect: a pattern is marked as reported
          // only when its difference is really stored. The cap of 40 keeps a broad breakage
          // readable.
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
  // The key must equal the fourth shape for IPORHOST to the letter. If that shape is respelled,
  // operator[] creates a zero entry and this check fails.
  EXPECT_GT(accepted_by_pattern["%{IPORHOST:v} %{WORD:w}"], 0);
}

// Programs on each engine, on generated lines, their mutations, the same
// behind text the search must pass over, and a few lines written to catch a
// search or a backtracking split that goes wrong.
TEST(FastRoadOracleTest, EveryEngineAgreesWithTheRegularExpression) {
  PatternMap defaults = CopyDenormalizedDefalutPatterns();
  PatternStorage storage({&defaults});
  struct Case {
    std::string pattern;
    match::Engine engine;
    std::vector<std::string> lines;
  };
  // The hand-written lines hold near misses. In "a: b: !" the greedy capture first runs to the
  // last ": ", where "!" is no word, so the split has to move back to a="a", w="b".
  const Case cases[] = {
      {"user=%{WORD:u} id=%{INT:id:int}", match::Engine::kAnchored,
       {"at 3 user=bob id=12", "user= user=ann id=7", "user=x id=y"}},
      {"%{MONTH:m} %{INT:d}", match::Engine::kAnchored,
       {"Mai 5 Jan 6", "xJan 5 Feb 6", "_Jan 1"}},
      {"(?:GET|POST) %{URIPATHPARAM:p} HTTP/%{NUMBER:v}",
       match::Engine::kLinear,
       {"PUT /a HTTP/1.1", "x GET /a?b=1 HTTP/2", "POST /x HTTP/"}},
      {"%{HOSTPORT:v}", match::Engine::kLinear,
       {"db.local:5432", "a:b:c::1:80", "10.0.0.1:80 x"}},
      {"%{IPORHOST:c} (?:%{INT:n}|-) %{WORD:w}", match::Engine::kChangeLog,
       {"h - w", "h 12 w", "h x w", "1.2.3.4a 5 w"}},
      {"id=%{INT:id} (?:%{WORD:w}|-) %{NOTSPACE:x} end",
       match::Engine::kChangeLog,
       {"id=1 - a end", "id=1 id=2 w b end", "id=1 w\x0b" "b end"}},
      {"%{GREEDYDATA:a}: %{WORD:w}", match::Engine::kBacktracking,
       {"a: b: c", "a: b: !", "a: b: c\nd: e"}},
      {"%{NOTSPACE:a}x%{NOTSPACE:b}", match::Engine::kBacktracking,
       {"axbxc", "a\tbxc", "a\x0b" "xbxc", "xx"}},
      {"\\[%{GREEDYDATA:m}\\] %{WORD:w} %{INT:n}",
       match::Engine::kBacktracking,
       {"[a] b] c 1", "[a] b 1] c", "x [a] b 2"}},
      {"%{WORD:a} (?:\\[%{INT:n}\\] )?%{GREEDYDATA:m}",
       match::Engine::kBacktracking,
       {"a [1] rest", "a [x] rest", "a [1]"}},
      {"%{WORD:a} (?:%{INT:n} )?%{WORD:b}", match::Engine::kBacktracking,
       {"a 1 b", "a 1", "a b"}},
  };
  std::mt19937_64 rng(181220);
  for (const Case& c : cases) {
    std::optional<Roads> roads = CompileRoads(c.pattern, storage);
    ASSERT_TRUE(roads.has_value()) << c.pattern;
    // Must be fatal, since the next statement dereferences the pointer.
    ASSERT_NE(roads->fast->fast_matcher(), nullptr) << c.pattern;
    // Pins the engine, so that a pattern which moves to another one fails here instead of leaving
    // its engine without a case.
    EXPECT_EQ(FastMatcherEngine(*roads->fast->fast_matcher()), c.engine)
        << c.pattern;
    std::optional<LineGenerator> gen =
        LineGenerator::Make(roads->slow->pattern().Denormalized());
    ASSERT_TRUE(gen.has_value()) << c.pattern;
    std::vector<std::string> lines = c.lines;
    for (int i = 0; i < 300; ++i) {
      const std::string line = gen->Generate(rng);
      lines.push_back(line);
      lines.push_back(Mutate(line, rng));
      // The text in front is itself a generated line and may match, so both roads must settle on
      // the same starting point.
      lines.push_back("- " + gen->Generate(rng) + " " + line);
    }
    int accepts = 0;
    for (const std::string& line : lines) {
      const Verdict v = Compare(*roads, line);
      accepts += v.fast_accepts;
      EXPECT_EQ(v.difference, "") << c.pattern << " on '" << line << "'";
      if (!v.difference.empty()) break;
    }
    EXPECT_GT(accepts, 0) << c.pattern;
  }
}

// The runners' patterns on their sample lines, lines generated from the
// patterns, and mutations of both: each line the fast road accepts must be
// read as the regular expression reads it, and the samples take the road.
TEST(FastRoadOracleTest, LogLineRunnersAgreeWithTheRegularExpression) {
  std::mt19937_64 rng(4110);
  for (const RunnerPattern& rp : RunnerPatterns()) {
    SCOPED_TRACE(std::string(rp.name));
    RunnerScriptStorage script(rp.pattern);
    std::optional<Roads> roads = CompileRoads(rp.pattern, script.storage());
    ASSERT_TRUE(roads.has_value());
    EXPECT_GT(Compare(*roads, rp.sample).fast_accepts, 0);
    std::optional<LineGenerator> gen =
        LineGenerator::Make(roads->slow->pattern().Denormalized());
    ASSERT_TRUE(gen.has_value());
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
      // Even rounds start from the sample and odd ones from a generated line, giving 200 of each
      // and 1200 lines per runner pattern.
      std::string line = i % 2 == 0 ? std::string(rp.sample)
                                     : gen->Generate(rng);
      lines.push_back(Mutate(line, rng));
      lines.push_back(Mutate(Mutate(line, rng), rng));
      // The move has to come last, as both mutations above still read the line.
      lines.push_back(std::move(line));
    }
    for (const std::string& line : lines) {
      const Verdict v = Compare(*roads, line);
      EXPECT_EQ(v.difference, "") << "on '" << line << "'";
      if (!v.difference.empty()) break;
    }
  }
}

// Checks the generator itself against the regular expression, without the fast road. Generated
// lines need not all match, but at least 26 of 50 must, or the comparisons in the other tests
// would see mostly refused lines.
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
