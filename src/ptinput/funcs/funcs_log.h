#pragma once

// The library's logger, named "pl-funcs": run halves report the data
// problems they skip (an absent key, text that does not parse, a path that
// selects nothing) as its debug lines instead of failing the script.
//
// Thread-safety: the logger may be used from any thread. Replacing it is
// for tests and must not race with runs.

#include <string_view>

#include "src/base/log.h"

namespace quorvane::ptinput::funcs {

const base::Logger& FuncsLog();

// Replaces the logger (tests capture its lines this way); a previous one is
// kept alive, since a run elsewhere may still hold it.
void SetFuncsLogForTesting(base::Logger logger);

// One debug line; the text is not copied when debug lines are off.
inline void LogDebug(std::string_view msg) { QV_LOG(FuncsLog(), kDebug, msg); }

}  // namespace quorvane::ptinput::funcs
