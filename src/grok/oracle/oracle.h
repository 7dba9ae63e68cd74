#pragma once

// The differential oracle of the fast matcher: lines generated from a
// pattern's expansion and mutated into near misses, and the comparison of a
// run through the fast road with the same run on the regular expression
// alone. The fast road may decline any line; when it accepts, its captures
// must be the regular expression's.
//
// For tests and fuzz targets only.
//
// Thread-safety: a `LineGenerator` is immutable once built; `Compare` is
// pure.

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "src/grok/grok.h"
#include "src/grok/regexp_syntax.h"

namespace quorvane::grok::oracle {

// Random lines that an expression (its expanded text) is likely to match.
class LineGenerator {
 public:
  // None when the text does not parse.
  static std::optional<LineGenerator> Make(std::string_view expanded);

  std::string Generate(std::mt19937_64& rng) const;

 private:
  explicit LineGenerator(RegexpTree tree) : tree_(std::move(tree)) {}
  RegexpTree tree_;
};

// One to three edits that make lines fast readers tend to misread: invalid
// UTF-8, a vertical tab, a line feed, the German month "Mai", a cut field,
// a dropped byte, a space.
std::string Mutate(std::string line, std::mt19937_64& rng);

// The two compilations of one pattern: with its fast matcher and without.
struct Roads {
  GrokRegexpRef fast;
  GrokRegexpRef slow;
};
// None when the pattern does not compile.
std::optional<Roads> CompileRoads(std::string_view pattern,
                                  const PatternStorageIface& storage);

struct Verdict {
  // Runs of the line that the fast road accepted.
  int fast_accepts = 0;
  // Empty when both roads agree; otherwise what differed.
  std::string difference;
};

// Text runs (trim off and on) and typed runs (trim off and on).
Verdict Compare(const Roads& roads, std::string_view line);

// The pattern texts the log-line runners read, each with a line it reads.
struct RunnerPattern {
  std::string_view name;
  std::string_view pattern;
  std::string_view sample;
};
std::span<const RunnerPattern> RunnerPatterns();

// What a script gives the runners' names that are not defaults (QUEUEID,
// log_date, status, UPBLOCK and date2 in the form the pattern's runner
// reads), over the default patterns.
class RunnerScriptStorage {
 public:
  explicit RunnerScriptStorage(std::string_view pattern);
  RunnerScriptStorage(const RunnerScriptStorage&) = delete;
  RunnerScriptStorage& operator=(const RunnerScriptStorage&) = delete;

  PatternStorage& storage() { return storage_; }
  // Defines `name` for this script; false when the text does not expand.
  bool Add(const std::string& name, std::string_view text);

 private:
  PatternMap own_;
  PatternMap defaults_;
  PatternStorage storage_;
};

}  // namespace quorvane::grok::oracle
