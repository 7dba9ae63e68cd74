#pragma once

// The start-up steps of the packages, run once per process before anything
// else uses them: the point package's (ENV_DEFAULT_ENCODING,
// ENV_ENABLE_MIXED_ARRAY_FIELD, ENV_ENABLE_DICT_FIELD, unsigned integers
// in the line-protocol parser, the allocator's handling of freed heap),
// then the library logger's root logger from LOGGER_PATH and LOGGER_LEVEL,
// then the function library's tables, whose "pl-funcs" logger is taken
// from that root logger. Everything else the packages prepare is built on
// first use.
//
// The program calls `Init` before it reads its options, while no thread
// but the main one exists; a benchmark calls it the same way, so it
// measures the settings the program runs with.
//
// Thread-safety: `Init` may be called from any thread, any number of
// times; the first call does the work and every call returns its result.

#include "src/base/error.h"

namespace quorvane::cmd::quorvane::startup {

// Errors: the library logger's (an unreadable LOGGER_PATH, a log file that
// cannot be created) and the function library's. The process must not
// start on an error.
base::Error Init();

}  // namespace quorvane::cmd::quorvane::startup
