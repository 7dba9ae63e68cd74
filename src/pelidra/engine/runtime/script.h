#pragma once

// `Script`: one compiled Pelidra script of the runtime, as the script-set
// builder makes it (parsed, checked, its use() calls linked), and its runs.
//
// Thread-safety: a script is immutable once built (the check pass and the
// linking fill its call nodes before that); any number of threads may run
// it at once, each run with its own task, input and signal.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/input.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"

namespace quorvane::pelidra::engine::runtime {

struct Script {
  // The use() call nodes of the script, in the order the check met them.
  std::vector<ast::CallExpr*> call_ref;
  // The run table the script runs with.
  FuncCallMap func_call;
  // The file name of every error position of the script.
  std::string name;
  // Descriptive texts nothing reads.
  std::string name_space;
  std::string category;
  std::string file_path;
  std::string content;
  ast::Stmts ast;

  // The static check pass (check.h) with the run table of the script and
  // `func_check`: the check halves may prepare the call nodes for the runs,
  // so a script is checked before it is linked, run or shared. On success
  // the use() call nodes the check halves recorded become `call_ref`; on
  // failure `call_ref` stays as it was.
  PlErrorPtr Check(const FuncCheckMap& func_check);

  // Runs the script over `input` in a task of its own; `signal` (may be
  // null) is polled after every statement and loop iteration, and once it
  // answers true the run winds down without error. Answers the first run
  // error; changes made to the input before it stay.
  PlErrorPtr Run(ast::Input* input, Signal* signal,
                 std::span<const Opt> opts = {}) const;

  // Runs the script for a use() call of `parent`'s run: a task of its own
  // that shares only the parent's input and signal. An exit() in it ends
  // only this script.
  PlErrorPtr RefRun(Task& parent) const;
};

// What linking stores in the `private_data` of a use() call node: the
// script the call names. It is an owning reference, so a script keeps the
// scripts it uses alive however the caller keeps the set.
using ScriptRef = std::shared_ptr<const Script>;

// The script linked into a use() call node, or null when it holds none.
const Script* LinkedScript(const ast::CallExpr& call);

}  // namespace quorvane::pelidra::engine::runtime
