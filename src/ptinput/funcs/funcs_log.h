#pragma once

// The logger of the JSON, key-value and XML built-ins: the library's
// "pl-funcs" logger (`FuncLogger`), unless a test put another in its place.
// Run halves report the data problems they skip (an absent key, text that
// does not parse, a path that selects nothing) as its debug lines instead
// of failing the script.
//
// Thread-safety: the logger may be used from any thread. Replacing it is
// for tests and must not race with runs.

#include <memory>
#include <string_view>

#include "src/logger/logger.h"

namespace quorvane::ptinput::funcs {

const logger::Logger& BuiltinLog();

// Puts `log` in the library logger's place; null puts the library logger
// back. A replaced logger is kept alive, since a run may still hold it.
void SetBuiltinLogForTesting(std::shared_ptr<const logger::Logger> log);

// One debug line, attributed to the statement that calls this.
inline void LogDebug(std::string_view msg, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) {
  BuiltinLog().Log(logger::Level::kDebug, msg, file, line);
}

}  // namespace quorvane::ptinput::funcs
