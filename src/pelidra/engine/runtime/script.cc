#include "src/pelidra/engine/runtime/script.h"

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

}  // namespace quorvane::pelidra::engine::runtime
