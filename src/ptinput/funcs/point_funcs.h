#pragma once

// Point creation and sampling (point.cc), and the check half of use(),
// which create_point()'s after_use runs as well as use() itself.
//
// Thread-safety: the clock hook is read atomically by every sample() run;
// replacing it is for tests and must not race with runs that still use the
// old clock.

#include <optional>
#include <string_view>

#include "src/base/clock.h"
#include "src/ptinput/funcs/function.h"
#include "src/point/category.h"

namespace quorvane::ptinput::funcs {

// The categories a script may name for the points it makes: the long
// names and the short forms ("M", "CO", "DT", ...), exact and case
// sensitive; anything else is none.
std::optional<point::Category> ScriptCategory(std::string_view text);

// use('name'): exactly one string literal, recorded among the task's call
// references for the link step of the script set.
PlErrorPtr UseChecking(Task& task, pelidra::ast::CallExpr& call);
// UseChecking's tests alone, which use()'s run half repeats: "func <name>
// expects 1 args" at the name, "param key expects StringLiteral, got
// <kind>" at the argument.
PlErrorPtr CheckUseArgs(Task& task, const pelidra::ast::CallExpr& call);

// The wall clock sample() draws on; null puts the system clock back.
// REQUIRES: the clock outlives every run that may use it.
void SetSampleClockForTesting(const base::Clock* clock);

}  // namespace quorvane::ptinput::funcs
