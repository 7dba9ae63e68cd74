#pragma once

#include "src/base/log.h"

namespace quorvane::pelidra::parser {

// The logger of the lexer and the parser: the process logger (standard
// error, the process's level) under the name "pelidra.parser". Its debug
// records (numeric escapes read by the lexer) are formatted only when the
// process runs at debug level.
const base::Logger& ParserLogger();

}  // namespace quorvane::pelidra::parser
