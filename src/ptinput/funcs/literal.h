#pragma once

// Values that built-ins take from scalar literals written in the call, and
// the strict equality they compare values with.
//
// Thread-safety: pure functions.

#include <optional>

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/task.h"

namespace quorvane::ptinput::funcs {

// The value of a string, integer, float or bool literal; nothing for any
// other node (nil, lists, names, expressions), which a caller treats as
// "not a literal value".
std::optional<pelidra::engine::runtime::Varb> ScalarLiteral(
    const pelidra::ast::Node* node);

// Equal only with the same kind and the same value: an int never equals a
// float, texts compare byte by byte, lists and maps element by element, a
// NaN equals nothing and nil equals only nil. Nests too deep to compare are
// unequal.
bool SameValue(const pelidra::ast::Value& a, pelidra::ast::DType a_kind,
               const pelidra::ast::Value& b, pelidra::ast::DType b_kind);

}  // namespace quorvane::ptinput::funcs
