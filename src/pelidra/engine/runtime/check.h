#pragma once

// The static check pass: one walk over a parsed script, before it is linked
// or run, that refuses what the grammar lets through but the language does
// not allow (calls of functions the script set lacks, break and continue
// outside a loop, literal map keys that are not texts, a for-in variable
// that is not a name) and runs the check half of every built-in once per
// call site, in source order and with the script's block scoping, so that
// the built-in can validate its arguments and prepare its call node for the
// runs. The first error ends the pass.
//
// Thread-safety: a pass runs on one thread over one script and changes its
// call nodes; the script is shared only once it is done.

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"

namespace quorvane::pelidra::engine::runtime {

// What a pass carries down the tree besides its task; built-ins never see
// it.
struct CheckCtx {
  // How many for and for-in loops enclose the node being checked.
  int loops = 0;
};

// Checks one node and everything below it; an absent node passes.
// REQUIRES: `task` was prepared with `InitCtxForCheck`.
PlErrorPtr RunStmtCheck(Task& task, CheckCtx& ctx, ast::Node* node);
inline PlErrorPtr RunStmtCheck(Task& task, CheckCtx& ctx,
                               const ast::NodePtr& node) {
  return RunStmtCheck(task, ctx, node.get());
}

// Checks the statements in order; the first error wins.
PlErrorPtr RunStmtsCheck(Task& task, CheckCtx& ctx, const ast::Stmts& stmts);

}  // namespace quorvane::pelidra::engine::runtime
