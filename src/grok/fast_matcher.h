#pragma once

// The seam between a compiled grok expression and its fast matcher: a
// matcher that reads common log layouts without the regular expression,
// within a work budget, and either fills every capture or declines.
//
// `BuildStructuredFastMatcher` builds one for every pattern the step
// compiler gives an exact program (src/grok/match); every other expression
// runs on its regular expression.
//
// A fast matcher must read repeated capture names as the regular-expression
// path does (see `SubMatchNames`): every slot of a name holds the text of
// the last group of that name that took part.
//
// Thread-safety: a fast matcher is immutable after it is built and shared by
// every run; a run's state and budget belong to the run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "src/grok/match/engine.h"
#include "src/grok/pattern.h"
#include "src/grok/regexp.h"
#include "src/grok/value.h"

namespace quorvane::grok {

// The work allowance of one run of a fast matcher (see match::Budget).
using MatchBudget = match::Budget;

// Most work units any run may spend (2^18).
inline constexpr int64_t kMaxMatchBudget = int64_t{1} << 18;

// The allowance for a line: 16 units per byte, 96 per budget step (at least
// one step) and 2048 more, never above kMaxMatchBudget.
int64_t FastPathBudget(size_t line_size, int64_t budget_steps);

// What a typed slot holds for a captured text: the text trimmed when asked,
// converted to the slot's kind.
CaptureValue CastStructuredValue(std::string_view text, bool trim,
                                 ValueKind kind);

class FastMatcher {
 public:
  virtual ~FastMatcher() = default;

  // Step count that sizes the run's budget.
  virtual int64_t BudgetSteps() const = 0;

  // Text run. `out` holds one empty text per capture slot. True: every slot
  // holds its text (trimmed when `trim`), the empty text for a capture that
  // took no part. False: declined; the slots' contents are unspecified.
  virtual bool Match(std::span<std::string_view> out, std::string_view line,
                     bool trim, MatchBudget* budget) const = 0;

  // Typed run: `out` holds each slot's zero value; on acceptance each slot
  // holds CastValue of its text with the slot's kind.
  virtual bool MatchTyped(std::span<CaptureValue> out, std::string_view line,
                          bool trim, std::span<const ValueKind> kinds,
                          MatchBudget* budget) const = 0;
};

using FastMatcherRef = std::shared_ptr<const FastMatcher>;

// Builds the fast matcher of a pattern (its normalised text) compiled
// against `storage`, or none.
using FastMatcherBuilder = std::function<FastMatcherRef(
    std::string_view pattern, const PatternStorageIface& storage,
    const CompiledRegexpMeta& meta)>;

// The step engine a matcher built here runs; none for any other matcher.
std::optional<match::Engine> FastMatcherEngine(const FastMatcher& matcher);

// The default builder; none when the pattern has no fast road.
FastMatcherRef BuildStructuredFastMatcher(std::string_view pattern,
                                          const PatternStorageIface& storage,
                                          const CompiledRegexpMeta& meta);

}  // namespace quorvane::grok
