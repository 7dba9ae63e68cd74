#pragma once

// printf-style formatting of script values for strfmt(): the verbs,
// flags, width and precision of the common printf rules, with the texts
// scripts expect of each kind (%v of a list is "[1 2 3]", of a map
// "map[a:1 b:2]" with keys in order, of nil "<nil>").
//
// A float's %v is its shortest text that reads back exactly, in exponent
// form only below 1e-4 and from 1e21 on.
//
// A verb that does not fit its value prints "%!d(string=x)", a verb
// without a value "%!d(MISSING)", values left over "%!(EXTRA int64=1)".
//
// Thread-safety: pure function. Lists and maps must not change while they
// are formatted.

#include <span>
#include <string>
#include <string_view>

#include "src/pelidra/engine/runtime/task.h"

namespace quorvane::ptinput::funcs {

std::string FormatValues(std::string_view format,
                         std::span<const pelidra::engine::runtime::Varb> args);

}  // namespace quorvane::ptinput::funcs
