/*
 * Runs a compiled script in a fresh task, directly or on behalf of a use() call, and reads back
 * the script that linking stored in a call node.
 */
#include "src/pelidra/engine/runtime/script.h"

#include <any>

#include "src/pelidra/engine/runtime/interp.h"

namespace quorvane::pelidra::engine::runtime {

PlErrorPtr Script::Run(ast::Input* input, Signal* signal,
                       std::span<const Opt> opts) const {
  TaskPtr task = GetContext();
  task->InitCtx(input, &func_call, call_ref, signal, name, opts);
  return RunStmts(*task, ast);
}

PlErrorPtr Script::RefRun(Task& parent) const {
  return Run(parent.InData(), parent.Signal());
}

const Script* LinkedScript(const ast::CallExpr& call) {
  // The pointer form of any_cast gives null instead of throwing when the node holds nothing or
  // another type.
  const auto* ref = std::any_cast<ScriptRef>(&call.private_data);
  return ref == nullptr ? nullptr : ref->get();
}

}  // namespace quorvane::pelidra::engine::runtime
