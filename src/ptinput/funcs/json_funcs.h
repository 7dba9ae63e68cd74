#pragma once

// The JSON built-ins: json() takes one member out of a JSON text by a path
// written as script syntax; gjson() runs a dotted path query given as a
// string and keeps the raw text of objects and arrays; json_all() writes
// the top-level scalar members whose keys pass a filter; load_json()
// returns the decoded value; valid_json() (and its alias vaild_json) says
// whether a text is one JSON value.
//
// All of them read JSON text with the text-level reader of base/json, so
// nothing builds a tree it does not return, and nesting deeper than the
// JSON readers' limit counts as invalid text. Data problems at run time
// are debug lines of the library logger; only argument errors stop a
// script.
//
// Thread-safety: check halves write only their call node; what they store
// there (compiled paths, filters, patterns) is immutable and shared by all
// runs; run halves touch only their own task and point.

#include <string>

#include "src/base/error.h"
#include "src/base/json/text.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

inline constexpr CategoryLabel kCategoryJSON{"JSON 操作", "JSON"};

// json(input, json_path, newkey, trim_space, delete_after_extract).
// A bare index path (a[0], .[0]) without `newkey` writes to the key named
// by the path's text ("a[0]", "[0]"), as an attribute path does ("a.b[0]").
PlErrorPtr JSONChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr JSON(Task& task, const pelidra::ast::CallExpr& call);

// gjson(input, json_path, key_name).
PlErrorPtr GJSONChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr GJSON(Task& task, const pelidra::ast::CallExpr& call);

// json_all(input, include_keys, key_patterns).
PlErrorPtr JSONAllChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr JSONAll(Task& task, const pelidra::ast::CallExpr& call);

// load_json(val).
PlErrorPtr LoadJSONChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr LoadJSON(Task& task, const pelidra::ast::CallExpr& call);

// valid_json(val), vaild_json(val).
PlErrorPtr ValidJSONChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr ValidJSON(Task& task, const pelidra::ast::CallExpr& call);

// A JSON value as a script value: true and false a bool, a number a float,
// a string its unescaped text, an object a map (of equal names the last
// member wins), an array a list, null nil. As Go's decoder reads a whole
// document (`decode`): bytes of invalid UTF-8 in strings become U+FFFD and a
// number beyond the float range is an error; otherwise text is kept as it
// is and such a number is an infinity.
// REQUIRES: `v` comes from text that base::json::ValidText accepted (which
// bounds the nesting this recursion follows).
base::Error JsonToValue(const base::json::RawValue& v, bool decode, Value* out,
                        DType* kind);

}  // namespace quorvane::ptinput::funcs
