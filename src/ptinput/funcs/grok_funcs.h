#pragma once

// The grok built-ins. grok(input, pattern, trim_space = true) matches the
// text of a key (or a script variable of that name) against a grok pattern
// and writes every capture as a field; add_pattern(name, pattern) defines a
// pattern for the grok and add_pattern calls checked after it in the same
// block and the blocks inside it.
//
// Both do their expensive work when the script is checked, with the
// checking task as pattern storage: grok compiles its pattern into the call
// node, add_pattern stores its expanded pattern in the checker's current
// scope. A run only matches. Neither accepts named arguments.
//
// A program may install one run observer, which every grok run then
// reports to (path, fallback reason, work units, time spent); without one a
// run reads no clock and fills no metadata.
//
// Thread-safety: compiled expressions are immutable and shared by all runs;
// the observer slot is read with one atomic load per run, and an installed
// observer is called from every running task at once, so it must be safe
// for that.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/base/clock.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

PlErrorPtr GrokChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Grok(Task& task, const pelidra::ast::CallExpr& call);
PlErrorPtr AddPatternChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr AddPattern(Task& task, const pelidra::ast::CallExpr& call);

// What one grok run reports to the observer.
struct GrokRunInfo {
  std::string script_name;
  // Of the grok call's function name.
  int64_t line = 0;
  int64_t column = 0;
  uint64_t pattern_hash = 0;
  // "regexp", "fast_path" or "fallback".
  std::string path;
  // "none", "compile_risk", "budget_exceeded", "fast_path_disabled" or
  // "fast_path_mismatch".
  std::string fallback_reason;
  int64_t work_units = 0;
  // From just before the match to the building of this record.
  base::Clock::Duration cost{};
};

using GrokRunObserver = std::function<void(const GrokRunInfo&)>;

// Puts `observer` in the slot (an empty function empties it). Runs already
// under way may still report to the one they read.
void SetGrokRunObserver(GrokRunObserver observer);

}  // namespace quorvane::ptinput::funcs
