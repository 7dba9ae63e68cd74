#pragma once

// Text forms of language values.
//
// JSON text here is what stored points and users see of a list or map: no
// spaces, keys in ascending byte order, < > & escaped as \u003c \u003e
// \u0026, invalid UTF-8 as U+FFFD, bytes as padded base64, floats in their
// shortest form with an exponent of at least two digits (1e-07, 1e+21) below
// 1e-6 and from 1e21 on, NaN and infinities refused, an absent list or map
// as null.
//
// Thread-safety: pure functions. A list or map must not be changed while it
// is converted.

#include <string>

#include "src/base/error.h"
#include "src/base/json/parse.h"
#include "src/base/result.h"
#include "src/pelidra/ast/value.h"

namespace quorvane::pelidra::ast {

// Lists and maps nested deeper than this are refused: a script can make a
// list that holds itself, and what is written must be readable again by the
// JSON readers, which stop at the same depth.
inline constexpr int kMaxJsonNesting = base::json::kDefaultMaxDepth;

// The text form of a value of the given kind: nil is the empty text; bool,
// int, float and str are the plain text of the host value (`PlainText`);
// list and map are JSON text, or the encoder's error; other kinds fail with
// "unsupported data type N".
base::Result<std::string> Conv2String(const pelidra::ast::Value& v,
                                      pelidra::ast::DType kind);

// The plain text of a host value: decimal integers (an unsigned 64-bit value
// as the signed value of its bits), floats in their shortest decimal form
// without exponent ("NaN", "+Inf", "-Inf"), a 32-bit float widened first,
// "true"/"false", text and bytes as they are. Lists, maps and the absent
// value have none: the empty text.
std::string PlainText(const pelidra::ast::Value& v);

// The JSON text of any host value (see above). Without `pad_exponent`,
// exponents are as short as Go's encoding/json writes them (1e-7, 1e+21).
base::Result<std::string> JsonText(const pelidra::ast::Value& v,
                                   bool pad_exponent = true);

}  // namespace quorvane::pelidra::ast
