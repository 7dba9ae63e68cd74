#include "src/grok/fast_matcher.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/grok/default_patterns.h"
#include "src/grok/match/matcher.h"
#include "src/grok/runners.h"

namespace quorvane::grok {

int64_t FastPathBudget(size_t line_size, int64_t budget_steps) {
  // Lines long enough to hit the cap on their own are cut short first, so
  // the product cannot overflow.
  if (line_size >= static_cast<size_t>(kMaxMatchBudget / 16)) {
    return kMaxMatchBudget;
  }
  const int64_t steps = std::clamp<int64_t>(budget_steps, 1, kMaxMatchBudget);
  const int64_t budget =
      16 * static_cast<int64_t>(line_size) + 96 * steps + 2048;
  return std::min(budget, kMaxMatchBudget);
}

CaptureValue CastStructuredValue(std::string_view text, bool trim,
                                 ValueKind kind) {
  return CastValue(trim ? TrimMatch(text) : text, kind);
}

namespace {

// The compiler's view of a storage and of the expression's capture names.
class StorageContext : public match::CompileContext {
 public:
  StorageContext(const PatternStorageIface& storage,
                 const CompiledRegexpMeta& meta)
      : storage_(storage), meta_(meta) {}

  bool ParseRef(std::string_view body, match::RefInfo* out) const override {
    PatternRef ref;
    bool is_ref = false;
    if (!ParsePatternRef(body, &ref, &is_ref).ok() || !is_ref) return false;
    out->name = std::move(ref.syntax);
    out->alias = std::move(ref.alias);
    out->has_type = !ref.var_type.empty();
    return true;
  }

  std::optional<std::string> PatternText(
      std::string_view name) const override {
    GrokPatternRef pattern = storage_.GetPattern(name);
    if (pattern == nullptr) return std::nullopt;
    return pattern->Pattern();
  }

  std::optional<std::string_view> DefaultDefinition(
      std::string_view name) const override {
    const std::string* def = DefaultPatternDefinition(name);
    if (def == nullptr) return std::nullopt;
    return std::string_view(*def);
  }

  int64_t CaptureIndex(std::string_view alias) const override {
    auto it = meta_.name_index.find(alias);
    return it == meta_.name_index.end() ? -1 : it->second;
  }

 private:
  const PatternStorageIface& storage_;
  const CompiledRegexpMeta& meta_;
};

// Runs the log-line runners of the pattern, then a built program: the
// anchored dissect runner or a step engine, at the start of the line or at
// later start positions.
class StructuredFastMatcher : public FastMatcher {
 public:
  StructuredFastMatcher(std::optional<match::Program> program,
                        std::vector<LineRunner> runners,
                        std::optional<LineRunner> access)
      : program_(std::move(program)),
        runners_(std::move(runners)),
        access_(std::move(access)) {}

  int64_t BudgetSteps() const override {
    return program_.has_value() ? program_->top.budget_steps : 1;
  }
  const std::optional<match::Program>& program() const { return program_; }

  bool Match(std::span<std::string_view> out, std::string_view line,
             bool trim, MatchBudget* budget) const override {
    if (!runners_.empty()) {
      if (!budget->Charge(kRunnerAttemptUnits)) return false;
      for (const LineRunner& runner : runners_) {
        if (RunLineRunner(runner, out, line, trim)) return true;
      }
    }
    if (!Attempt(out, line, budget)) return false;
    if (trim) {
      for (std::string_view& text : out) text = TrimMatch(text);
    }
    return true;
  }

  bool MatchTyped(std::span<CaptureValue> out, std::string_view line,
                  bool trim, std::span<const ValueKind> kinds,
                  MatchBudget* budget) const override {
    // Cleared slots hold their kind's zero value, as a capture that took no
    // part does on the regular-expression road; a runner fills only its
    // own fields and leaves the rest so.
    for (size_t i = 0; i < out.size(); ++i) out[i] = ZeroValue(kinds[i]);
    if (!runners_.empty()) {
      if (!budget->Charge(kRunnerAttemptUnits)) return false;
      for (const LineRunner& runner : runners_) {
        if (RunLineRunnerTyped(runner, out, line, trim, kinds)) return true;
      }
    }
    thread_local std::vector<std::string_view> texts;
    texts.assign(out.size(), std::string_view());
    if (!Attempt(texts, line, budget)) return false;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = CastStructuredValue(texts[i], trim, kinds[i]);
    }
    return true;
  }

 private:
  // What one try of the runners costs, whatever they read.
  static constexpr int64_t kRunnerAttemptUnits = 2;

  // A runner writes nothing before it accepts, so the slots are still
  // clear here.
  bool Attempt(std::span<std::string_view> out, std::string_view line,
               MatchBudget* budget) const {
    if (!program_.has_value()) return false;
    match::AttemptReader first;
    if (access_.has_value()) {
      first.read = &ReadAccessAt;
      first.ctx = &*access_;
    }
    return match::MatchLine(*program_, out, line, budget, first);
  }

  // Raw texts only: the caller trims or casts every slot afterwards.
  static bool ReadAccessAt(const void* runner, std::span<std::string_view> out,
                           std::string_view rest) {
    return RunLineRunner(*static_cast<const LineRunner*>(runner), out, rest,
                         /*trim=*/false);
  }

  const std::optional<match::Program> program_;
  const std::vector<LineRunner> runners_;
  // Tried at every start position the program is attempted at.
  const std::optional<LineRunner> access_;
};

// A "$" at the end that no backslash escapes.
bool EndsWithLineAnchor(std::string_view pattern) {
  if (pattern.empty() || pattern.back() != '$') return false;
  size_t slashes = 0;
  for (size_t k = pattern.size() - 1; k-- > 0 && pattern[k] == '\\';) {
    ++slashes;
  }
  return slashes % 2 == 0;
}

bool HasRepeatedName(const SubMatchNames& names) {
  std::set<std::string_view> seen;
  for (const std::string& name : names.name) {
    if (!seen.insert(name).second) return true;
  }
  for (const std::vector<int>& groups : names.name_groups) {
    if (groups.size() > 1) return true;
  }
  return false;
}

}  // namespace

std::optional<match::Engine> FastMatcherEngine(const FastMatcher& matcher) {
  const auto* structured =
      dynamic_cast<const StructuredFastMatcher*>(&matcher);
  if (structured == nullptr || !structured->program().has_value()) {
    return std::nullopt;
  }
  return match::EngineOf(*structured->program());
}

FastMatcherRef BuildStructuredFastMatcher(std::string_view pattern,
                                          const PatternStorageIface& storage,
                                          const CompiledRegexpMeta& meta) {
  // The regular-expression road fills every group of a repeated name from
  // the last one that took part; a program writes one slot per name, so
  // such patterns stay on that road.
  if (HasRepeatedName(meta.sub_match_names)) return nullptr;
  const StorageContext ctx(storage, meta);
  std::optional<match::Program> program =
      match::BuildProgramFromText(pattern, ctx);
  std::vector<LineRunner> runners = BuildLineRunners(pattern, storage, meta);
  // The access reader leaves what follows the status or bytes unread, so a
  // pattern that must end there gets none.
  std::optional<LineRunner> access;
  if (!EndsWithLineAnchor(pattern)) {
    if (program.has_value()) {
      access = CompileAccessRunner(program->top.steps);
    } else if (std::optional<match::Steps> steps =
                   match::LayoutSteps(pattern, ctx)) {
      // Without a program there is no search: the reader is tried at the
      // start of the line only, before the other runners, and a decline
      // leaves the line to the regular expression.
      if (std::optional<LineRunner> r = CompileAccessRunner(*steps)) {
        runners.insert(runners.begin(), *r);
      }
    }
  }
  if (!program.has_value() && runners.empty()) return nullptr;
  return std::make_shared<const StructuredFastMatcher>(
      std::move(program), std::move(runners), std::move(access));
}

}  // namespace quorvane::grok
