// The static check pass.

#include "src/pelidra/engine/runtime/check.h"

#include <fmt/format.h>

#include <string>

#include "src/pelidra/engine/runtime/script.h"

namespace quorvane::pelidra::engine::runtime {

namespace {

using ast::NodeType;

// One enclosing loop for the life of a loop's check.
class LoopGuard {
 public:
  // The count goes up for the life of the guard and comes down in the destructor, so the early
  // error returns of a loop check restore it too. Nested loops add up: inside two loops `loops` is
  // 2, and after the inner one ends it is 1, so a break there still passes.
  explicit LoopGuard(CheckCtx& ctx) : ctx_(ctx) { ++ctx_.loops; }
  ~LoopGuard() { --ctx_.loops; }
  // A copy would run the destructor a second time for one increment and leave the count too low,
  // so copying is ruled out.
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

 private:
  CheckCtx& ctx_;
};

// The statements of a block, in a scope of their own.
PlErrorPtr RunBlockCheck(Task& task, CheckCtx& ctx,
                         const ast::BlockStmt& block) {
  // The result of the return below is computed before the guard is destroyed, so the whole block
  // is checked inside this scope and whatever its check halves stored there ends with it.
  ScopeGuard scope(task);
  return RunStmtsCheck(task, ctx, block.stmts);
}

PlErrorPtr RunListInitExprCheck(Task& task, CheckCtx& ctx,
                                ast::ListLiteral& r) {
  for (const ast::NodePtr& elem : r.list) {
    if (PlErrorPtr err = RunStmtCheck(task, ctx, elem)) {
      // Adds the position of the opening bracket behind the element's own. For `x = [1, foo()]`
      // with an unknown foo the chain reads 1:9, then 1:5. Map literals add no such position.
      err->ChainAppend(task.Name(), r.lbracket);
      return err;
    }
  }
  return nullptr;
}

// Refuses only keys whose literal kind already rules out a text. Names, calls and other
// expressions pass, because their value is known only at run time, where RunMapInitExpr tests the
// evaluated key. So `{1: 2}` fails here, while `{(1): 2}` gets through this test.
bool LiteralMapKeyAllowed(const ast::Node* key) {
  if (key == nullptr) return true;
  switch (key->type()) {
    case NodeType::kIntLiteral:
    case NodeType::kFloatLiteral:
    case NodeType::kBoolLiteral:
    case NodeType::kNilLiteral:
    case NodeType::kListLiteral:
    case NodeType::kMapLiteral:
      return false;
    default:
      return true;
  }
}

PlErrorPtr RunMapInitExprCheck(Task& task, CheckCtx& ctx, ast::MapLiteral& r) {
  for (auto& [key, value] : r.key_vale_list) {
    // The key is judged before anything below it is walked, so `{[foo()]: 1}` reports the key and
    // not the unknown function.
    if (!LiteralMapKeyAllowed(key.get())) {
      return NewRunError(task, "map key expect string", ast::NodeStartPos(key));
    }
    if (PlErrorPtr err = RunStmtCheck(task, ctx, key)) return err;
    if (PlErrorPtr err = RunStmtCheck(task, ctx, value)) return err;
  }
  return nullptr;
}

PlErrorPtr RunInExprCheck(Task& task, CheckCtx& ctx, ast::InExpr& r) {
  // The right side goes first, which decides the error reported when both sides are bad: `f() in
  // g()` with two unknown functions names g.
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.rhs)) return err;
  return RunStmtCheck(task, ctx, r.lhs);
}

PlErrorPtr RunParenExprCheck(Task& task, CheckCtx& ctx, ast::ParenExpr& r) {
  return RunStmtCheck(task, ctx, r.param);
}

PlErrorPtr RunAttrExprCheck(Task& task, CheckCtx& ctx, ast::AttrExpr& r) {
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.obj)) return err;
  return RunStmtCheck(task, ctx, r.attr);
}

PlErrorPtr RunIndexExprGetCheck(Task& task, CheckCtx& ctx, ast::IndexExpr& r) {
  // Only the index expressions are walked. The indexed object is a plain name, with nothing below
  // it to check.
  return RunStmtsCheck(task, ctx, r.index);
}

PlErrorPtr RunUnaryExprCheck(Task& task, CheckCtx& ctx, ast::UnaryExpr& r) {
  return RunStmtCheck(task, ctx, r.rhs);
}

PlErrorPtr RunArithmeticExprCheck(Task& task, CheckCtx& ctx,
                                  ast::ArithmeticExpr& r) {
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.lhs)) return err;
  return RunStmtCheck(task, ctx, r.rhs);
}

PlErrorPtr RunConditionExprCheck(Task& task, CheckCtx& ctx,
                                 ast::ConditionalExpr& r) {
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.lhs)) return err;
  return RunStmtCheck(task, ctx, r.rhs);
}

PlErrorPtr RunAssignmentExprCheck(Task& task, CheckCtx& ctx,
                                  ast::AssignmentExpr& r) {
  // Targets are checked before values, so in `a[h()] = k()` with both functions unknown the error
  // names h. At run time RunAssignmentExpr goes the other way and evaluates the value first.
  if (PlErrorPtr err = RunStmtsCheck(task, ctx, r.lhs)) return err;
  return RunStmtsCheck(task, ctx, r.rhs);
}

PlErrorPtr RunCallExprCheck(Task& task, CheckCtx& ctx, ast::CallExpr& r) {
  FuncCall fn = nullptr;
  // The lookup in the run table comes before the arguments, so an unknown outer function is
  // reported even if its arguments are bad as well.
  if (!task.GetFuncCall(r.name, &fn)) {
    return NewRunError(task, fmt::format("unsupported func: `{}`", r.name),
                       r.name_pos);
  }
  // Calls nested in the arguments are checked, and their check halves run,
  // before this call's.
  for (const ast::NodePtr& param : r.param) {
    if (PlErrorPtr err = RunStmtCheck(task, ctx, param)) {
      // Every enclosing call adds its own name position on the way out, innermost first:
      // `set_key(a, set_key(b, foo()))` gives 1:23, 1:12 and 1:1.
      err->ChainAppend(task.Name(), r.name_pos);
      return err;
    }
  }
  FuncCheck check = nullptr;
  // A missing entry and a null one count alike. As this comes after the arguments, a bad argument
  // of a function without a check half is reported first.
  if (!task.GetFuncCheck(r.name, &check) || check == nullptr) {
    return NewRunError(task,
                       fmt::format("not found check for func: `{}`", r.name),
                       r.name_pos);
  }
  // The check half gets the node itself, not a copy, so what it prepares there stays in the tree
  // for the runs. Its error is returned as it is, with no position added for this call.
  return check(task, r);
}

PlErrorPtr RunSliceExprCheck(Task& task, CheckCtx& ctx, ast::SliceExpr& r) {
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.obj)) return err;
  // Parts left out of the slice are absent nodes, which RunStmtCheck lets pass, so `a[::h()]` goes
  // straight on to the step.
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.start)) return err;
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.end)) return err;
  return RunStmtCheck(task, ctx, r.step);
}

// A pattern that a check half stores in a condition is visible to the later
// conditions and branches of the statement, and gone after it.
PlErrorPtr RunIfElseStmtCheck(Task& task, CheckCtx& ctx, ast::IfelseStmt& r) {
  // Conditions run in this outer scope and each branch body in a scope of its own. A pattern added
  // in the first condition therefore reaches an elif body, while one added in the first body does
  // not.
  ScopeGuard statement_scope(task);
  for (ast::IfStmtElem& branch : r.if_list) {
    if (PlErrorPtr err = RunStmtCheck(task, ctx, branch.condition)) return err;
    if (PlErrorPtr err = RunBlockCheck(task, ctx, branch.block)) return err;
  }
  ScopeGuard else_scope(task);
  // The scope for the else body is already open, so its statements are checked directly and not
  // through RunBlockCheck.
  if (r.else_block) return RunStmtsCheck(task, ctx, r.else_block->stmts);
  return nullptr;
}

PlErrorPtr RunForStmtCheck(Task& task, CheckCtx& ctx, ast::ForStmt& r) {
  ScopeGuard statement_scope(task);
  // The initial statement and the condition are checked before the loop is counted, in the
  // statement's scope, so what they store is visible to the body and to the post statement.
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.init)) return err;
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.cond)) return err;
  LoopGuard loop(ctx);
  if (PlErrorPtr err = RunBlockCheck(task, ctx, r.body)) return err;
  // The post statement comes after the body's scope has closed: it sees what the initial statement
  // and the condition stored, but nothing stored by the body.
  return RunStmtCheck(task, ctx, r.loop);
}

PlErrorPtr RunForInStmtCheck(Task& task, CheckCtx& ctx, ast::ForInStmt& r) {
  ScopeGuard statement_scope(task);
  // Null has to be ruled out before the type is read; an absent variable is reported as kInvalid,
  // at the position of the `for`.
  if (r.varb == nullptr || r.varb->type() != NodeType::kIdentifier) {
    const NodeType kind =
        r.varb == nullptr ? NodeType::kInvalid : r.varb->type();
    return NewRunError(task,
                       fmt::format("varb node type expect identifier, but {}",
                                   ast::String(kind)),
                       r.for_pos);
  }
  // The iterated value is checked outside the loop count, and only the body is inside it.
  if (PlErrorPtr err = RunStmtCheck(task, ctx, r.iter)) return err;
  LoopGuard loop(ctx);
  return RunBlockCheck(task, ctx, r.body);
}

PlErrorPtr RunBreakStmtCheck(Task& task, const CheckCtx& ctx,
                             const ast::BreakStmt& r) {
  if (ctx.loops > 0) return nullptr;
  return NewRunError(task, "break not in loop", r.start);
}

PlErrorPtr RunContinueStmtCheck(Task& task, const CheckCtx& ctx,
                                const ast::ContinueStmt& r) {
  if (ctx.loops > 0) return nullptr;
  return NewRunError(task, "continue not in loop", r.start);
}

}  // namespace

PlErrorPtr RunStmtsCheck(Task& task, CheckCtx& ctx, const ast::Stmts& stmts) {
  for (const ast::NodePtr& stmt : stmts) {
    if (PlErrorPtr err = RunStmtCheck(task, ctx, stmt)) return err;
  }
  return nullptr;
}

PlErrorPtr RunStmtCheck(Task& task, CheckCtx& ctx, ast::Node* node) {
  // Optional parts, such as slice bounds or the clauses of `for ;;`, arrive here as null or as
  // nodes without a record. Passing them here spares the callers a test of their own, and the
  // accessors below rely on the record being there.
  if (node == nullptr || !node->has_record()) return nullptr;
  switch (node->type()) {
    case NodeType::kListLiteral:
      return RunListInitExprCheck(task, ctx, node->ListLiteral());
    case NodeType::kMapLiteral:
      return RunMapInitExprCheck(task, ctx, node->MapLiteral());
    case NodeType::kInExpr:
      return RunInExprCheck(task, ctx, node->InExpr());
    case NodeType::kParenExpr:
      return RunParenExprCheck(task, ctx, node->ParenExpr());
    case NodeType::kAttrExpr:
      return RunAttrExprCheck(task, ctx, node->AttrExpr());
    case NodeType::kIndexExpr:
      return RunIndexExprGetCheck(task, ctx, node->IndexExpr());
    case NodeType::kUnaryExpr:
      return RunUnaryExprCheck(task, ctx, node->UnaryExpr());
    case NodeType::kArithmeticExpr:
      return RunArithmeticExprCheck(task, ctx, node->ArithmeticExpr());
    case NodeType::kConditionalExpr:
      return RunConditionExprCheck(task, ctx, node->ConditionalExpr());
    case NodeType::kAssignmentExpr:
      return RunAssignmentExprCheck(task, ctx, node->AssignmentExpr());
    case NodeType::kCallExpr:
      return RunCallExprCheck(task, ctx, node->CallExpr());
    case NodeType::kSliceExpr:
      return RunSliceExprCheck(task, ctx, node->SliceExpr());
    case NodeType::kIfelseStmt:
      return RunIfElseStmtCheck(task, ctx, node->IfelseStmt());
    case NodeType::kForStmt:
      return RunForStmtCheck(task, ctx, node->ForStmt());
    case NodeType::kForInStmt:
      return RunForInStmtCheck(task, ctx, node->ForInStmt());
    case NodeType::kContinueStmt:
      return RunContinueStmtCheck(task, ctx, node->ContinueStmt());
    case NodeType::kBreakStmt:
      return RunBreakStmtCheck(task, ctx, node->BreakStmt());
    case NodeType::kInvalid:
    case NodeType::kIdentifier:
    case NodeType::kStringLiteral:
    case NodeType::kIntLiteral:
    case NodeType::kFloatLiteral:
    case NodeType::kBoolLiteral:
    case NodeType::kNilLiteral:
    case NodeType::kBlockStmt:
      break;
  }
  return nullptr;
}

PlErrorPtr Script::Check(const FuncCheckMap& func_check) {
  TaskPtr task = GetContext();
  task->InitCtxForCheck(&func_call, &func_check, name);
  CheckCtx ctx;
  // On an error the function leaves before `call_ref` is touched, so a failed pass keeps the
  // references of an earlier one. Only a complete pass replaces them, with the calls gathered in
  // the task.
  if (PlErrorPtr err = RunStmtsCheck(*task, ctx, ast)) return err;
  call_ref = task->TakeCallRef();
  return nullptr;
}

}  // namespace quorvane::pelidra::engine::runtime
