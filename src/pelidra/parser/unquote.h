#pragma once

// The values of string items.
//
// Unlike Go's strconv.Unquote, single-quoted strings hold any number of
// characters, back-quoted bodies are kept exactly (carriage returns too),
// and only the escapes the language defines are read.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::pelidra::parser {

// The value of a "..." or '...' string or of a `...` name. Fails with
// "invalid syntax" (base::ErrSyntax).
base::Result<std::string> Unquote(std::string_view s);

// The value of a triple-quoted string: the text between the three opening
// and three closing quotes, unchanged. Fails with "invalid syntax" unless the
// closing quotes mirror the opening ones.
base::Result<std::string> UnquoteMultiline(std::string_view s);

}  // namespace quorvane::pelidra::parser
