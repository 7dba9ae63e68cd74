/*
 * Compiles grok patterns into GrokRegexp objects and runs them on lines. CompilePattern expands
 * the references, then CompileDenormalizedPattern loads the compiled expression and gathers the
 * parts. A run tries the fast matcher first when there is one and it is enabled; if it declines,
 * MatchIndexes finds the group positions and Extract turns them into slots. Names, value kinds and
 * results share one slot order. Texts from the regular-expression road are views into the caller's
 * line, which must outlive them.
 */
#include "src/grok/grok.h"

#include <climits>
#include <span>

namespace quorvane::grok {

namespace {

// Positions scratch of the regular-expression path, one per thread so that
// a run allocates nothing once warm.
std::vector<int>& PositionScratch() {
  // Every call on a thread returns this same vector, so a caller must be done with the positions
  // before another run starts on that thread.
  thread_local std::vector<int> pos;
  return pos;
}

// The type names are compared exactly; a capture without a declared type, or with any other type
// name, is a string.
ValueKind KindOf(const GrokPattern& pattern, const std::string& name) {
  auto it = pattern.VarbType().find(name);
  if (it == pattern.VarbType().end()) return ValueKind::kString;
  if (it->second == "int") return ValueKind::kInt;
  if (it->second == "float") return ValueKind::kFloat;
  if (it->second == "bool") return ValueKind::kBool;
  return ValueKind::kString;
}

}  // namespace

std::string_view String(RunPath path) {
  switch (path) {
    case RunPath::kRegexp:
      return "regexp";
    case RunPath::kFastPath:
      return "fast_path";
    case RunPath::kFallback:
      return "fallback";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new enumerator has no case.
  return {};
}

std::string_view String(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::kNone:
      return "none";
    case FallbackReason::kCompileRisk:
      return "compile_risk";
    case FallbackReason::kBudgetExceeded:
      return "budget_exceeded";
    case FallbackReason::kFastPathDisabled:
      return "fast_path_disabled";
    case FallbackReason::kFastPathMismatch:
      return "fast_path_mismatch";
  }
  return {};
}

// A null pattern or meta is replaced by an empty object, so the methods can dereference both
// without a check. The filter and the fast matcher may stay null and are tested before use.
GrokRegexp::GrokRegexp(Parts parts)
    : pattern_(
          parts.pattern != nullptr
              ? std::move(parts.pattern)
              : std::make_shared<const GrokPattern>(
                    "", "", std::map<std::string, std::string, std::less<>>{})),
      meta_(parts.meta != nullptr
                ? std::move(parts.meta)
                : std::make_shared<const CompiledRegexpMeta>()),
      filter_(std::move(parts.filter)),
      value_kinds_(std::move(parts.value_kinds)),
      fast_matcher_(std::move(parts.fast_matcher)),
      pattern_hash_(parts.pattern_hash) {}

const std::vector<std::string>& GrokRegexp::MatchNames() const {
  return meta_->sub_match_names.name;
}

// Fills `pos` with the start and end of each reported group as offsets into `line`, negative for a
// group that took no part. The tests that can only reject come first, then the finder, then the
// full engine search. After an error the contents of `pos` mean nothing.
base::Error GrokRegexp::MatchIndexes(std::string_view line,
                                     std::vector<int>* pos) const {
  if (meta_->re == nullptr) return ErrNotCompiled;
  // Positions are ints; no log line comes near this.
  if (line.size() > static_cast<size_t>(INT_MAX / 2)) return ErrMismatch;
  // All matching runs on the subject's text, whose offsets need not be those of the line. Each
  // successful return therefore maps the positions through LinePos, which has to keep negative
  // ones negative because Extract tests for them.
  const MatchSubject subject(line);
  const std::string_view text = subject.text();
  // Both checks may only rule a line out; one that passes still has to match below.
  if (meta_->multi_filter != nullptr &&
      !meta_->multi_filter->MatchString(text)) {
    return ErrMismatch;
  }
  if (meta_->prefilter != nullptr && meta_->prefilter->Rejects(text)) {
    return ErrMismatch;
  }
  // The capture-free filter is the engine's automaton without groups; when
  // the finder reads the groups, the bounds search below is that same test.
  if (filter_ != nullptr && meta_->backtrack == nullptr &&
      !filter_->re->Matches(text)) {
    return ErrMismatch;
  }
  // Without a named group there is nothing to read (and no finder): the
  // search only tells whether the line matches.
  const int groups = meta_->sub_match_names.report_groups;
  // Group g has its start at 2g and its end at 2g + 1, with the whole match as group 0. Group 3,
  // for example, uses entries 6 and 7.
  pos->resize(2 * static_cast<size_t>(groups));
  if (meta_->backtrack != nullptr) {
    // The finder reads the groups; a match it finds at the start of the
    // line is the leftmost one. Otherwise the engine's automaton finds the
    // bounds, and the finder must end where the engine's match ends.
    size_t found_end = 0;
    Backtracker::Outcome out =
        meta_->backtrack->Run(text, 0, pos->data(), &found_end);
    if (out == Backtracker::Outcome::kMatch) {
      (*pos)[0] = 0;
      (*pos)[1] = static_cast<int>(found_end);
      for (int& p : *pos) p = subject.LinePos(p);
      return {};
    }
    // Any outcome other than a match or a clear miss settles nothing and goes straight to the full
    // search at the end.
    if (out == Backtracker::Outcome::kNoMatch) {
      // Asks for the bounds alone. They are copied out before the finder runs again, because it
      // writes into the same vector.
      if (!meta_->re->Match(text, 1, pos->data())) return ErrMismatch;
      const int start = (*pos)[0];
      const int end = (*pos)[1];
      // Start 0 has already been tried above. With bounds 5 and 12, the finder must match from 5
      // and end at 12; if it ends elsewhere, its groups are dropped and the full search below
      // rewrites them.
      if (start > 0 &&
          meta_->backtrack->Run(text, static_cast<size_t>(start), pos->data(),
                                &found_end) == Backtracker::Outcome::kMatch &&
          found_end == static_cast<size_t>(end)) {
        (*pos)[0] = start;
        (*pos)[1] = end;
        for (int& p : *pos) p = subject.LinePos(p);
        return {};
      }
    }
  }
  if (!meta_->re->Match(text, groups, pos->data())) return ErrMismatch;
  for (int& p : *pos) p = subject.LinePos(p);
  return {};
}

// Walks the groups of a name from last to first and takes the first one that took part. With
// groups 1 and 5 and a negative pos[10], the text comes from pos[2] and pos[3]. A group that
// matched the empty text did take part, so it wins over an earlier one.
std::string_view GrokRegexp::Extract(std::string_view line,
                                     const std::vector<int>& pos, size_t slot,
                                     bool trim) const {
  const std::vector<int>& groups = meta_->sub_match_names.name_groups[slot];
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    const int start = pos[2 * static_cast<size_t>(*g)];
    if (start < 0) continue;
    const int end = pos[2 * static_cast<size_t>(*g) + 1];
    std::string_view text = line.substr(static_cast<size_t>(start),
                                        static_cast<size_t>(end - start));
    return trim ? TrimMatch(text) : text;
  }
  return {};
}

// On success `out` has one text per slot; on error it is cleared. `meta` may be null, and is
// otherwise reset first so that nothing from an earlier run remains.
base::Error GrokRegexp::RunToWithMeta(std::string_view line, bool trim,
                                      std::vector<std::string_view>* out,
                                      RunMeta* meta) const {
  const size_t n = MatchCount();
  if (meta != nullptr)
    *meta = RunMeta{RunPath::kRegexp, FallbackReason::kNone, pattern_hash_, 0};
  if (fast_matcher_ != nullptr) {
    if (FastPathDisabled()) {
      if (meta != nullptr) {
        meta->fallback_reason = FallbackReason::kFastPathDisabled;
      }
    } else {
      // The matcher expects empty slots, since it need not write a capture that took no part.
      out->assign(n, std::string_view());
      MatchBudget budget;
      // A line of 100 bytes with 3 budget steps gets 1600 + 288 + 2048 = 3936 units.
      budget.remaining =
          FastPathBudget(line.size(), fast_matcher_->BudgetSteps());
      const bool accepted = fast_matcher_->Match(
          std::span<std::string_view>(*out), line, trim, &budget);
      if (meta != nullptr) {
        meta->work_units = budget.used;
        meta->path = accepted ? RunPath::kFastPath : RunPath::kFallback;
        // A decline does not mean that the line fails to match; the regular expression below
        // decides that. The reason only tells whether the units ran out first.
        if (!accepted) {
          meta->fallback_reason = budget.exceeded
                                      ? FallbackReason::kBudgetExceeded
                                      : FallbackReason::kFastPathMismatch;
        }
      }
      if (accepted) return {};
    }
  }
  std::vector<int>& pos = PositionScratch();
  if (base::Error err = MatchIndexes(line, &pos); !err.ok()) {
    out->clear();
    return err;
  }
  // Needed even after a fast attempt, because a matcher that declined may have left texts in the
  // slots.
  out->assign(n, std::string_view());
  for (size_t slot = 0; slot < n; ++slot) {
    (*out)[slot] = Extract(line, pos, slot, trim);
  }
  return {};
}

// The typed twin of RunToWithMeta, with the same order of roads and the same reporting; the two
// must be changed together.
base::Error GrokRegexp::RunWithTypeInfoToWithMeta(
    std::string_view line, bool trim, std::vector<CaptureValue>* out,
    RunMeta* meta) const {
  const size_t n = MatchCount();
  // Runs before the fast matcher, which relies on zero values, and again after a
  // regular-expression match, because a declined attempt leaves the slots unspecified.
  auto reset = [&] {
    out->resize(n);
    for (size_t i = 0; i < n; ++i) (*out)[i] = ZeroValue(value_kinds_[i]);
  };
  if (meta != nullptr)
    *meta = RunMeta{RunPath::kRegexp, FallbackReason::kNone, pattern_hash_, 0};
  if (fast_matcher_ != nullptr) {
    if (FastPathDisabled()) {
      if (meta != nullptr) {
        meta->fallback_reason = FallbackReason::kFastPathDisabled;
      }
    } else {
      reset();
      MatchBudget budget;
      budget.remaining =
          FastPathBudget(line.size(), fast_matcher_->BudgetSteps());
      const bool accepted = fast_matcher_->MatchTyped(
          std::span<CaptureValue>(*out), line, trim,
          std::span<const ValueKind>(value_kinds_), &budget);
      if (meta != nullptr) {
        meta->work_units = budget.used;
        meta->path = accepted ? RunPath::kFastPath : RunPath::kFallback;
        if (!accepted) {
          meta->fallback_reason = budget.exceeded
                                      ? FallbackReason::kBudgetExceeded
                                      : FallbackReason::kFastPathMismatch;
        }
      }
      if (accepted) return {};
    }
  }
  std::vector<int>& pos = PositionScratch();
  if (base::Error err = MatchIndexes(line, &pos); !err.ok()) {
    out->clear();
    return err;
  }
  reset();
  for (size_t slot = 0; slot < n; ++slot) {
    (*out)[slot] =
        CastValue(Extract(line, pos, slot, trim), value_kinds_[slot]);
  }
  return {};
}

base::Result<std::vector<std::string_view>> GrokRegexp::Run(
    std::string_view line, bool trim) const {
  return RunWithMeta(line, trim, nullptr);
}

base::Result<std::vector<std::string_view>> GrokRegexp::RunWithMeta(
    std::string_view line, bool trim, RunMeta* meta) const {
  std::vector<std::string_view> out;
  QV_RETURN_IF_ERROR(RunToWithMeta(line, trim, &out, meta));
  return out;
}

// Reusing one vector for many lines keeps its capacity, which the returning forms cannot do.
base::Error GrokRegexp::RunTo(std::string_view line, bool trim,
                              std::vector<std::string_view>* out) const {
  return RunToWithMeta(line, trim, out, nullptr);
}

base::Result<std::vector<CaptureValue>> GrokRegexp::RunWithTypeInfo(
    std::string_view line, bool trim) const {
  return RunWithTypeInfoWithMeta(line, trim, nullptr);
}

base::Result<std::vector<CaptureValue>> GrokRegexp::RunWithTypeInfoWithMeta(
    std::string_view line, bool trim, RunMeta* meta) const {
  std::vector<CaptureValue> out;
  QV_RETURN_IF_ERROR(RunWithTypeInfoToWithMeta(line, trim, &out, meta));
  return out;
}

base::Error GrokRegexp::RunWithTypeInfoTo(
    std::string_view line, bool trim, std::vector<CaptureValue>* out) const {
  return RunWithTypeInfoToWithMeta(line, trim, out, nullptr);
}

std::pair<std::string_view, bool> GrokRegexp::GetValByName(
    std::string_view name, const std::vector<std::string_view>& vals) const {
  // Turns away values of another size, such as the vector a failed run has cleared. The flag is
  // true for any name the pattern has, even when its text is empty.
  if (vals.size() != MatchCount()) return {{}, false};
  auto it = meta_->name_index.find(name);
  if (it == meta_->name_index.end()) return {{}, false};
  return {vals[static_cast<size_t>(it->second)], true};
}

// A miss returns an empty text here, whereas GetValCastByName returns the monostate; callers
// should go by the flag.
std::pair<CaptureValue, bool> GrokRegexp::GetValAnyByName(
    std::string_view name, const std::vector<CaptureValue>& vals) const {
  if (vals.size() != MatchCount()) return {std::string_view(), false};
  auto it = meta_->name_index.find(name);
  if (it == meta_->name_index.end()) return {std::string_view(), false};
  return {vals[static_cast<size_t>(it->second)], true};
}

std::pair<CaptureValue, bool> GrokRegexp::GetValCastByName(
    std::string_view name, const std::vector<std::string_view>& vals) const {
  if (vals.size() != MatchCount()) return {std::monostate(), false};
  auto it = meta_->name_index.find(name);
  if (it == meta_->name_index.end()) return {std::monostate(), false};
  const auto slot = static_cast<size_t>(it->second);
  // Converts the text of an untyped run with the kind that a typed run would have used for this
  // slot.
  return {CastValue(vals[slot], value_kinds_[slot]), true};
}

// Counts the named groups whose whole body is `body`. In "(?P<a>.*)(?P<b>.*?)" the body ".*"
// counts once, for a: after b's ".*" comes "?" and not the closing parenthesis.
size_t CountDenormalizedCaptureBody(std::string_view text,
                                    std::string_view body) {
  if (text.empty() || body.empty()) return 0;
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("(?P<", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('>', open + 4);
    if (close == std::string_view::npos) break;
    const std::string_view rest = text.substr(close + 1);
    if (rest.size() > body.size() && rest.substr(0, body.size()) == body &&
        rest[body.size()] == ')') {
      ++count;
    }
    // Continues just after the name, not after the group, so named groups nested in a body are
    // counted too.
    pos = close + 1;
  }
  return count;
}

// Tells when to run without the capture-free pre-check: at least 12 captures, and either 8 greedy
// ones or 4 greedy and 4 lazy. With 11 captures the filter stays whatever their bodies are.
// Skipping it changes no result, since MatchIndexes still runs the real search.
bool ShouldSkipRegexpFilter(const GrokPattern* pattern,
                            const RegexpFilter* filter) {
  if (pattern == nullptr || filter == nullptr) return false;
  const size_t greedy =
      CountDenormalizedCaptureBody(pattern->Denormalized(), ".*");
  const size_t lazy =
      CountDenormalizedCaptureBody(pattern->Denormalized(), ".*?");
  return filter->capture_count > 11 && (greedy > 7 || (greedy > 3 && lazy > 3));
}

// `pattern` must not be null. Without a storage or a builder the expression has no fast matcher
// and runs on the regular expression alone.
base::Result<GrokRegexpRef> CompileDenormalizedPattern(
    GrokPatternRef pattern, const PatternStorageIface* storage,
    const FastMatcherBuilder& build_fast) {
  base::Result<CompiledRegexpMetaRef> meta =
      LoadCompiledRegexpMeta(pattern->Denormalized());
  if (!meta.ok()) return meta.error();

  GrokRegexp::Parts parts;
  // Follows the order of the capture names, which keeps the kinds parallel to the slots.
  for (const std::string& name : (*meta)->sub_match_names.name) {
    parts.value_kinds.push_back(KindOf(*pattern, name));
  }
  if (!ShouldSkipRegexpFilter(pattern.get(), (*meta)->filter.get())) {
    parts.filter = (*meta)->filter;
  }
  if (storage != nullptr && build_fast) {
    parts.fast_matcher = build_fast(pattern->Pattern(), *storage, **meta);
  }
  // Hashes the text before expansion, so the same text compiled against different storages has the
  // same hash. This must come before the moves below, which empty `pattern` and the meta.
  parts.pattern_hash = HashPattern(pattern->Pattern());
  parts.pattern = std::move(pattern);
  parts.meta = std::move(*meta);
  return GrokRegexpRef(std::make_shared<const GrokRegexp>(std::move(parts)));
}

// The same storage serves the expansion and the fast matcher, so both see the same definitions.
base::Result<GrokRegexpRef> CompilePattern(std::string_view text,
                                           const PatternStorageIface* storage) {
  base::Result<GrokPatternRef> pattern = DenormalizePattern(text, storage);
  if (!pattern.ok()) return pattern.error();
  return CompileDenormalizedPattern(std::move(*pattern), storage);
}

}  // namespace quorvane::grok
