#pragma once

// What the text built-ins share with the network built-ins.
//
// Thread-safety: touches only the task.

#include <string>

#include "src/base/result.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"

namespace quorvane::ptinput::funcs {

// A text argument: a string literal's text, else the str value of the key
// the argument names (a variable first, then the point key); a value of
// another kind is the empty text. Errors: the key-name rule's, or "key not
// found".
base::Result<std::string> GetStrArg(pelidra::engine::runtime::Task& task,
                                    const pelidra::ast::NodePtr& node);

}  // namespace quorvane::ptinput::funcs
