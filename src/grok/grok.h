#pragma once

// Compiled grok expressions: `CompilePattern` expands a pattern against a
// pattern storage and compiles it into a `GrokRegexp`, which matches one
// line at a time and yields one text or typed value per capture name.
//
// A run first offers the line to the expression's fast matcher, within a
// work budget; when that declines (or there is none), cheap tests may reject
// the line (the multi-pattern filter, the literal prefilter, the
// capture-free filter) before the capturing search runs.
//
// Captured texts are views into the line passed to the run and live as long
// as it does.
//
// Thread-safety: a compiled expression is immutable except for its fast-path
// switch, which is atomic; any number of threads may run it at once. A
// destination buffer belongs to one run at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/grok/fast_matcher.h"
#include "src/grok/pattern.h"
#include "src/grok/regexp.h"
#include "src/grok/value.h"

namespace quorvane::grok {

// Fixed errors of a run, compared by identity.
inline constexpr base::ErrorSentinel ErrNotCompiled{"not compiled"};
inline constexpr base::ErrorSentinel ErrMismatch{"mismatch"};

// The road a run took.
enum class RunPath : uint8_t { kRegexp = 1, kFastPath = 2, kFallback = 3 };
// Why a run did not end on the fast path. No run reports kCompileRisk.
enum class FallbackReason : uint8_t {
  kNone = 0,
  kCompileRisk = 1,
  kBudgetExceeded = 2,
  kFastPathDisabled = 3,
  kFastPathMismatch = 4,
};

// "regexp", "fast_path", "fallback"; empty for any other value.
std::string_view String(RunPath path);
// "none", "compile_risk", "budget_exceeded", "fast_path_disabled",
// "fast_path_mismatch"; empty for any other value.
std::string_view String(FallbackReason reason);

struct RunMeta {
  RunPath path = RunPath::kRegexp;
  FallbackReason fallback_reason = FallbackReason::kNone;
  uint64_t pattern_hash = 0;
  // Work units the fast matcher spent on the line.
  int64_t work_units = 0;
};

class GrokRegexp {
 public:
  struct Parts {
    GrokPatternRef pattern;
    CompiledRegexpMetaRef meta;
    std::shared_ptr<const RegexpFilter> filter;
    std::vector<ValueKind> value_kinds;
    FastMatcherRef fast_matcher;
    uint64_t pattern_hash = 0;
  };
  // Parts without a compiled expression make an expression that has no
  // capture and answers every run with ErrNotCompiled.
  explicit GrokRegexp(Parts parts);

  GrokRegexp(const GrokRegexp&) = delete;
  GrokRegexp& operator=(const GrokRegexp&) = delete;

  // Text runs: on success exactly MatchCount() texts in slot order; on
  // failure ErrMismatch or ErrNotCompiled and no texts. The "To" forms fill
  // `out`, reusing its storage; `meta` may be null.
  base::Result<std::vector<std::string_view>> Run(std::string_view line,
                                                  bool trim) const;
  base::Result<std::vector<std::string_view>> RunWithMeta(std::string_view line,
                                                          bool trim,
                                                          RunMeta* meta) const;
  base::Error RunTo(std::string_view line, bool trim,
                    std::vector<std::string_view>* out) const;
  base::Error RunToWithMeta(std::string_view line, bool trim,
                            std::vector<std::string_view>* out,
                            RunMeta* meta) const;

  // Typed runs: one value per slot, of the slot's declared kind; a text
  // that does not convert gives the kind's zero value.
  base::Result<std::vector<CaptureValue>> RunWithTypeInfo(std::string_view line,
                                                          bool trim) const;
  base::Result<std::vector<CaptureValue>> RunWithTypeInfoWithMeta(
      std::string_view line, bool trim, RunMeta* meta) const;
  base::Error RunWithTypeInfoTo(std::string_view line, bool trim,
                                std::vector<CaptureValue>* out) const;
  base::Error RunWithTypeInfoToWithMeta(std::string_view line, bool trim,
                                        std::vector<CaptureValue>* out,
                                        RunMeta* meta) const;

  // Capture names in slot order; a repeated name appears once per group.
  const std::vector<std::string>& MatchNames() const;
  size_t MatchCount() const { return MatchNames().size(); }

  // The text of the name's first slot, when `vals` has MatchCount entries
  // and the name is known; else an empty text and false.
  std::pair<std::string_view, bool> GetValByName(
      std::string_view name, const std::vector<std::string_view>& vals) const;
  // The same on typed values; not found is an empty text and false.
  std::pair<CaptureValue, bool> GetValAnyByName(
      std::string_view name, const std::vector<CaptureValue>& vals) const;
  // CastValue of the name's first slot text with the slot's kind; not found
  // (or a list of the wrong length) is monostate and false.
  std::pair<CaptureValue, bool> GetValCastByName(
      std::string_view name, const std::vector<std::string_view>& vals) const;

  // True when the pattern declares at least one capture type.
  bool WithTypeInfo() const { return !pattern_->VarbType().empty(); }
  uint64_t PatternHash() const { return pattern_hash_; }

  // Switches the fast path off for every later run; runs under way finish
  // on the road they took.
  void DisableFastPath() const {
    fast_path_disabled_.store(1, std::memory_order_relaxed);
  }
  bool FastPathDisabled() const {
    return fast_path_disabled_.load(std::memory_order_relaxed) != 0;
  }

  const GrokPattern& pattern() const { return *pattern_; }
  const std::vector<ValueKind>& value_kinds() const { return value_kinds_; }
  const RegexpPrefilter* prefilter() const { return meta_->prefilter.get(); }
  const RegexpFilter* regexp_filter() const { return filter_.get(); }
  const FastMatcher* fast_matcher() const { return fast_matcher_.get(); }

 private:
  // Group positions of the leftmost-first match in `line`, two per group
  // (-1 for a group that took no part); ErrMismatch when a filter rejects
  // the line or nothing matches.
  base::Error MatchIndexes(std::string_view line, std::vector<int>* pos) const;
  // The slot's text from the positions.
  std::string_view Extract(std::string_view line, const std::vector<int>& pos,
                           size_t slot, bool trim) const;

  GrokPatternRef pattern_;
  CompiledRegexpMetaRef meta_;
  std::shared_ptr<const RegexpFilter> filter_;
  std::vector<ValueKind> value_kinds_;
  FastMatcherRef fast_matcher_;
  uint64_t pattern_hash_;
  mutable std::atomic<uint32_t> fast_path_disabled_{0};
};

using GrokRegexpRef = std::shared_ptr<const GrokRegexp>;

// Expands `text` against `storage` (may be null: every reference fails) and
// compiles it. Fails with the expansion's or the compiler's error.
base::Result<GrokRegexpRef> CompilePattern(std::string_view text,
                                           const PatternStorageIface* storage);

// Compiles an expanded pattern; the fast matcher comes from `build_fast`,
// and only when a storage is given.
base::Result<GrokRegexpRef> CompileDenormalizedPattern(
    GrokPatternRef pattern, const PatternStorageIface* storage,
    const FastMatcherBuilder& build_fast = BuildStructuredFastMatcher);

// Whether the capture-free filter is dropped for a pattern whose expansion
// has many ".*" captures: with more than 11 captures, more than 7 bodies
// ".*", or more than 3 ".*" and more than 3 ".*?".
bool ShouldSkipRegexpFilter(const GrokPattern* pattern,
                            const RegexpFilter* filter);
// Named groups of `text` whose whole body is `body`.
size_t CountDenormalizedCaptureBody(std::string_view text,
                                    std::string_view body);

}  // namespace quorvane::grok
