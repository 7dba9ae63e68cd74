#pragma once

// The built-ins that work on values rather than on the point's layout:
//
//   append(arr, elem)        a new list: arr's elements, then elem; arr
//                            itself is unchanged
//   delete(src, key)         removes a key from the map held by a variable,
//                            or from a map nested in it (m["a"][-1])
//   len(val)                 bytes of a text, elements of a list, keys of a
//                            map; 0 otherwise
//   value_type(val)          the kind's name, "" for nil and failures
//   group_between(key, [lo, hi], new_value[, new_key])
//   group_in(key, range, new_value[, new_key])
//                            write new_value when key's value lies in the
//                            range (bounds included) or equals a candidate
//
// Absent names and values of the wrong kind are debug lines or nothing;
// only a failing argument of append() and len(), and a new_value of
// group_between() that is no literal, stop a script.
//
// Thread-safety: check halves write only their call node; run halves read
// it and touch only their own task (whose variables delete() changes) and
// point.

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

inline constexpr CategoryLabel kCategoryVar{"变量操作", "Variable"};

PlErrorPtr AppendChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Append(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr DeleteMapItemChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr DeleteMapItem(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr LenChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Len(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr ValueTypeChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr ValueType(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr GroupChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Group(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr GroupInChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr GroupIn(Task& task, const pelidra::ast::CallExpr& call);

}  // namespace quorvane::ptinput::funcs
