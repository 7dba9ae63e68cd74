#pragma once

// xml(input, xpath_expr, key_name): parses the XML text of a variable or
// point key, selects the first node (in document order) that the XPath
// expression matches and writes its inner text as a str field. Documents
// are read by base/xml: no document type, no entity expansion, nothing
// fetched. Every run-time problem is a debug line and writes nothing.
//
// Thread-safety: nothing is shared; the check stores nothing.

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

PlErrorPtr XMLChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr XML(Task& task, const pelidra::ast::CallExpr& call);

}  // namespace quorvane::ptinput::funcs
