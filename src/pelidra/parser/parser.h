#pragma once

// The Pelidra parser: one script text to its statements, or to the first
// error found in it.
//
// Thread-safety: `ParsePipeline` may be called from any number of threads;
// each parse takes its own parser object from a process-wide pool.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/errchain/errchain.h"
#include "src/pelidra/parser/item.h"

namespace quorvane::pelidra::parser {

// One recorded parse error: the byte range it is reported at, its message,
// and the whole text being parsed.
struct ParseError {
  PositionRange pos;
  std::string err;
  std::string_view query;

  // "<ln>:<col> parse error: <message>", the line and column found by
  // scanning `query`.
  std::string String() const;
};

using ParseErrors = std::vector<ParseError>;

// The non-empty texts of the records joined by newlines.
std::string String(const ParseErrors& errs);

// What a parse answers: the statements, or on failure exactly one of a
// script error (the first parse error, positioned in the script) and a plain
// error after an internal fault ("unexpected error").
struct ParseResult {
  ast::Stmts stmts;
  errchain::PlErrorPtr error;
  base::Error fault;

  bool ok() const { return error == nullptr && fault.ok(); }
  // The text of whichever error there is; empty on success.
  std::string ErrorText() const;
};

// Parses one script. `name` is the file name of its error positions.
ParseResult ParsePipeline(std::string_view name, std::string_view text);

}  // namespace quorvane::pelidra::parser
