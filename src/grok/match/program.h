#pragma once

// The fast matcher's step program: a grok pattern text compiled into
// literals, primitive token parsers, optional steps, groups and
// alternations, so that common lines can be read without the regular
// expression.
//
// The compiler reads the pattern text with its references still in place and
// follows them through a `CompileContext`, which the grok engine implements
// over its pattern storage; this package knows nothing of storages or of the
// regular expression. Every construct without an exact step form is refused:
// a refusal is no error, the expression then simply runs on its regular
// expression.
//
// Thread-safety: a program is built on one thread, changed in place once by
// `BuildMatcher` and read-only afterwards, shared by every run.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::grok::match {

// What a primitive parser consumes.
enum class Kind : uint8_t {
  kWord = 0,
  kNotSpace = 1,
  kHost = 2,
  kIpOrHost = 3,
  kNumber = 4,
  kInt = 5,
  kPosInt = 6,
  kNonNegInt = 7,
  kClass = 8,
  kMonth = 9,
  kDay = 10,
  kTime = 11,
  kYear = 12,
  kMonthNum = 13,
  kMonthDay = 14,
  kHour = 15,
  kMinute = 16,
  kSecond = 17,
  kQuoted = 18,
  kData = 19,
  kGreedy = 20,
  kSpace1 = 21,
  kSpacePlus = 22,
  kSpaceStar = 23,
  kIso8601 = 24,
  kUriPath = 25,
  kUriPathParam = 26,
  kHttpDate = 27,
  kLogLevel = 28,
};

inline constexpr uint8_t kMaxKind = 28;

// A byte set.
struct CharClass {
  std::array<bool, 256> table{};
};

struct Parser {
  std::string alias;
  // Output slot of the token; -1 for none.
  int64_t dst = -1;
  Kind kind = Kind::kWord;
  // For a wrapped parser: the parser of the token between the wrap texts.
  std::shared_ptr<const Parser> inner;
  std::shared_ptr<const CharClass> char_class;
  bool allow_empty = false;
  bool dot_all = false;
  bool single_char = false;
  // Context filled while the program is configured.
  std::string next_literal;
  Kind next_parser = Kind::kWord;
  bool has_next_parser = false;
  std::string wrap_prefix;
  std::string wrap_suffix;
};

// What every match of a step, a list or a set of alternatives looks like.
struct Summary {
  int64_t min_width = 0;
  bool nullable = true;
  std::string first_literal;
  bool first_exact = true;
  std::string last_literal;
  bool last_exact = true;
};

struct Matcher;

struct Step {
  std::string literal;
  std::shared_ptr<Parser> parser;
  std::shared_ptr<Matcher> group;
  std::vector<std::shared_ptr<Matcher>> alternatives;
  std::vector<std::string> alt_prefixes;
  // Slot that receives the whole text the step matched; -1 for none.
  int64_t capture = -1;
  bool optional = false;
  // Derived by the configuration.
  std::string opt_prefix;
  bool opt_prefix_skips = false;
  bool deterministic_optional = false;
  bool parser_backtracking = false;
  int64_t tail_min_width = 0;
  Summary ir;
  Summary next_ir;
  bool writes = false;
};

using Steps = std::vector<Step>;

// A step list with its summaries: the top-level program, a group or one
// alternative.
struct Matcher {
  Steps steps;
  Summary ir;
  std::vector<std::string> required;
  bool writes = false;
  bool backtracking = false;
  bool change_log = false;
  int64_t change_cap = 0;
  int64_t budget_steps = 1;
};

// One parsed reference body.
struct RefInfo {
  std::string name;
  std::string alias;
  bool has_type = false;
};

// What the compiler needs of the grok engine.
class CompileContext {
 public:
  virtual ~CompileContext() = default;
  // False when `body` (between "%{" and "}") is no valid reference.
  virtual bool ParseRef(std::string_view body, RefInfo* ref) const = 0;
  // The normalised pattern text the storage holds under `name`.
  virtual std::optional<std::string> PatternText(
      std::string_view name) const = 0;
  // The built-in definition of `name`, or none.
  virtual std::optional<std::string_view> DefaultDefinition(
      std::string_view name) const = 0;
  // Output slot of a capture name; -1 when the expression lacks it.
  virtual int64_t CaptureIndex(std::string_view alias) const = 0;
};

// Deepest nesting of groups and references the compiler follows.
inline constexpr int kMaxCompileDepth = 16;
// Most copies a counted repeat expands into.
inline constexpr int64_t kMaxRepeat = 16;

// Compiles a normalised pattern text; none when it has no exact step form.
std::optional<Steps> CompileSteps(std::string_view text,
                                  const CompileContext& ctx, int depth = 0);

// The primitive kind a pattern name stands for.
std::optional<Kind> PrimitiveKind(std::string_view name);

// The byte set of a bracket body (without the brackets); none when refused.
std::optional<CharClass> BuildCharClass(std::string_view body);

// Merges a literal, a parser and a literal step into one wrapped parser step.
std::optional<Step> BuildWrappedParserStep(const Step& prefix,
                                           const Step& parser,
                                           const Step& suffix, bool optional);

// Whether a step writes a capture, at any depth.
bool StepWrites(const Step& step);

}  // namespace quorvane::grok::match
