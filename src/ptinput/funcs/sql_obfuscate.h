#pragma once

// sql_cover()'s obfuscator: the literal values of an SQL statement
// (quoted texts, numbers, TRUE, FALSE, NULL, dollar-quoted texts) become
// the placeholder "?", comments are removed and runs of white space become
// one blank. One pass; linear in the statement.
//
// Outside input: a statement longer than kMaxSQLStatement bytes is refused.
// A quoted text or comment that is never closed runs to the end (and is
// masked or removed with it), so a cut-off statement is still masked.
//
// Thread-safety: pure function.

#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::ptinput::funcs {

inline constexpr size_t kMaxSQLStatement = 1 << 20;

// Errors: "statement of N bytes is longer than the limit of M",
// "result is empty".
base::Result<std::string> ObfuscateSQL(std::string_view sql);

}  // namespace quorvane::ptinput::funcs
