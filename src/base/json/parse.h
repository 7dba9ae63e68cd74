#pragma once

// Whole-document JSON parsing into a Value, with a depth limit checked
// before anything is built.
//
// Errors read as Go's encoding/json words them where it has a word for it,
// "json: invalid character '[' exceeded max depth" for nesting past the
// limit, and "json: <reason and position>" for syntax errors.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"

namespace quorvane::base::json {

// The deepest nesting of arrays and objects any reader accepts by default:
// parsed trees are copied, compared, written and destroyed recursively, and
// must fit a thread's stack even in sanitizer builds.
inline constexpr int kDefaultMaxDepth = 1000;

struct ParseOptions {
  int max_depth = kDefaultMaxDepth;
};

// Parses one JSON document (white space around it allowed).
Result<Value> Parse(std::string_view text, ParseOptions opts = {});

// Parses the first JSON value of `text`, as a streaming decoder reads one
// value of a request body: white space before it is skipped and `*end` is
// set to the offset just past the value; what follows is not looked at
// (callers decide whether a second value or trailing text is allowed). A
// value that does not end within `text` fails as Parse fails.
Result<Value> ParseFirst(std::string_view text, size_t* end,
                         ParseOptions opts = {});

// The offset of the first '[' or '{' that opens nesting level
// `max_depth + 1`, or npos. Brackets inside strings do not count; the text
// need not be valid.
size_t ExcessiveNesting(std::string_view text, int max_depth);

// The error for nesting past the limit at the bracket `open`.
Error DepthError(char open);

}  // namespace quorvane::base::json
