#pragma once

// Construction of the fast matcher from a compiled step program: compaction
// of literal-parser-literal windows into wrapped parsers, the configuration
// that gives every parser its context and every step its summary, the
// analysis that tells whether the program would need backtracking or a
// capture undo log, the acceptance rules that leave slow shapes to the
// regular expression, and the anchored dissect runner that reads flat
// programs in one forward pass.
//
// A run writes the raw text of each capture into its slot; trimming and
// typed conversion are the caller's, applied once per slot after an
// accepted run.
//
// Thread-safety: a `Program` is immutable once built and shared by every
// run; a run writes only the slots it is given.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/grok/match/program.h"

namespace quorvane::grok::match {

// Counters over a program, through groups and alternatives at every depth.
struct Stats {
  int64_t parsers = 0;
  int64_t optionals = 0;
  int64_t alternate_matchers = 0;
  int64_t groups = 0;
  int64_t greedy_parsers = 0;
  int64_t data_parsers = 0;
  int64_t newline_literals = 0;
};

// One op of the anchored dissect runner.
struct AnchoredOp {
  std::string literal;
  int64_t parser_index = -1;
  int64_t parser_dst = -1;
  int64_t capture = -1;
  bool optional = false;
  std::string opt_prefix;
  bool opt_skip = false;
  int64_t tail_min_width = 0;
};

struct AnchoredRunner {
  std::vector<AnchoredOp> ops;
  // The program's own parsers, in op order.
  std::vector<std::shared_ptr<const Parser>> parsers;
};

// A configured top-level program.
struct Program {
  Matcher top;
  bool anchored_start = false;
  bool anchored_end = false;
  std::optional<AnchoredRunner> anchored;
  // The search is reduced to one attempt at the start: an unanchored
  // program without an exact first literal that backtracks, logs its
  // writes and has an optional step that writes.
  bool risky_search = false;
};

// Compacts and configures `steps` in place into a program for `text` and
// analyses it; none when the program has no parser or is refused as slow.
std::optional<Program> BuildProgram(std::string_view text, Steps steps);

// The compacted, configured steps of `text` without the analysis that
// decides whether the engines may run them (layout tests read these); none
// when the compiler refuses.
std::optional<Steps> LayoutSteps(std::string_view text,
                                 const CompileContext& ctx);

// Compiles and builds in one go; none when either refuses.
std::optional<Program> BuildProgramFromText(std::string_view text,
                                            const CompileContext& ctx);

// One top-level attempt at the start of `line`: true when the program reads
// the line, with every slot the match touched holding its raw text. False
// declines; the slots are then unspecified.
bool MatchStart(const Program& program, std::span<std::string_view> out,
                std::string_view line);

// The runner from `start`: the end reached, or none when it fails.
std::optional<size_t> RunAnchored(const AnchoredRunner& runner,
                                  std::span<std::string_view> out,
                                  std::string_view text, size_t start);

// Whether an optional parser step is absent at `pos` without running it:
// the text there is the literal that follows it (`opt_skip`), or an
// uncaptured year before a time already reads as the time.
bool SkipOptionalParser(const Parser& p, std::string_view text, size_t pos,
                        std::string_view opt_prefix, bool opt_skip);

// Analysis, exposed for tests.
Stats CollectStats(const Steps& steps);
int64_t RiskScore(const Steps& steps);
bool ShouldUse(const Steps& steps);
int64_t BudgetSteps(const Steps& steps);
bool NeedsBacktracking(const Steps& steps);
bool NeedsChangeLog(const Steps& steps);
Steps Compact(Steps steps);
void Configure(Steps* steps);

}  // namespace quorvane::grok::match
