#pragma once

// The key and field built-ins: they change the point key by key, read
// single keys, set the point's name and options, mark it dropped and end
// the script.
//
//   add_key(key[, value])      field write; a list or map value as JSON text
//   drop_key(key)              deletes every key/value of the name
//   rename(new_key, old_key)   renames a point key in its slot
//   set_tag(key[, value])      tag write (the value as text)
//   set_measurement(name[, delete_key])
//   get_key(key)               the point key's value (never a variable's)
//   nullif(key, value)         deletes the key when it equals a literal
//   cast(key, dst_type)        converts the key's value (DoCast)
//   pt_name([name])            sets and returns the point's name
//   setopt(status_mapping=b)   switches the point's status mapping
//   drop(), drop_origin_data(), exit()
//
// Key arguments are key references (keyref.h; "_" is "message"). Absent
// keys and values of an unexpected kind are debug lines or nothing; only
// a failing value argument of add_key, set_tag and setopt stops a script.
//
// Thread-safety: check halves write only their call node; run halves read
// it and touch only their own task and point.

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

inline constexpr CategoryLabel kCategoryKey{"字段操作", "Field"};
inline constexpr CategoryLabel kCategoryOther{"其他", "Other"};

PlErrorPtr AddkeyChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr AddKey(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr DropkeyChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Dropkey(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr RenameChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Rename(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr SetTagChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr SetTag(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr SetMeasurementChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr SetMeasurement(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr GetkeyChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Getkey(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr NullIfChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr NullIf(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr CastChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Cast(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr PtNameChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr PtName(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr SetoptChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Setopt(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr DropChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Drop(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr DropOriginDataChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr DropOriginData(Task& task, const pelidra::ast::CallExpr& call);

PlErrorPtr ExitChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr Exit(Task& task, const pelidra::ast::CallExpr& call);

}  // namespace quorvane::ptinput::funcs
