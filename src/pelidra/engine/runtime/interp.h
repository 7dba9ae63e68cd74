#pragma once

// The Pelidra interpreter: it walks a script's syntax tree directly, once
// per record, keeping all its state in the run's `Task`. Every evaluation
// answers a value, its kind and either nothing or a `PlError`; the first
// error ends the whole run, and whatever built-ins changed in the input
// before it stays.
//
// Statements, control flow and calls are in stmt.cc, operators in expr.cc,
// literals, indexing, assignment and slices in container.cc.
//
// Thread-safety: the tree is only read, so any number of runs may walk one
// script at once, each with its own task.

#include <string_view>

#include "src/base/error.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"
#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::engine::runtime {

// The result of one evaluation. `dtype` is the kind of `value`; `err`, when
// set, ends the run and the value means nothing.
struct Eval {
  Value value;
  DType dtype = DType::kVoid;
  PlErrorPtr err;

  static Eval Error(PlErrorPtr err) {
    Eval e;
    e.err = std::move(err);
    return e;
  }
};

// Runs a statement list: stops after the first error (setting the exit
// flag and answering it) and after any statement that leaves exit, break or
// continue set or whose stop test finds the signal up.
PlErrorPtr RunStmts(Task& task, const ast::Stmts& stmts);

// Evaluates any node; an absent one is void. Built-ins evaluate their
// argument nodes with it.
Eval RunStmt(Task& task, const ast::Node* node);
inline Eval RunStmt(Task& task, const ast::NodePtr& node) {
  return RunStmt(task, node.get());
}

// Statements and calls.
Eval RunIfElseStmt(Task& task, const ast::IfelseStmt& r);
Eval RunForStmt(Task& task, const ast::ForStmt& r);
Eval RunForInStmt(Task& task, const ast::ForInStmt& r);
Eval RunCallExpr(Task& task, const ast::CallExpr& r);

// The truth of a condition: a true bool, a non-zero int or float (NaN
// included), a non-empty str, list or map.
bool CondTrue(const Value& value, DType dtype);

// Operators.
Eval RunInExpr(Task& task, const ast::InExpr& r);
Eval RunConditionExpr(Task& task, const ast::ConditionalExpr& r);
Eval RunArithmeticExpr(Task& task, const ast::ArithmeticExpr& r);
Eval RunUnaryExpr(Task& task, const ast::UnaryExpr& r);

// Literals, indexing, assignment, slices.
Eval RunListInitExpr(Task& task, const ast::ListLiteral& r);
Eval RunMapInitExpr(Task& task, const ast::MapLiteral& r);
Eval RunIndexExprGet(Task& task, const ast::IndexExpr& r);
// `want_value` false skips the copy of the assigned value that the
// expression would answer (for an assignment used as a statement).
Eval RunAssignmentExpr(Task& task, const ast::AssignmentExpr& r,
                       bool want_value = true);
Eval RunSliceExpr(Task& task, const ast::SliceExpr& r);

// Comparisons and logical operators once both sides are known ("==",
// "!=", "<", "<=", ">", ">=", "&&", "||").
base::Result<bool> CondOp(const Value& l, const Value& r, DType lt, DType rt,
                          std::string_view op);

// Arithmetic once both sides are known: the kind tests, conversions and
// results of "+", "-", "*", "/" and "%". `shown_op` is the operator that
// messages name (a compound assignment names its own, such as "+=").
// `out` and `out_dtype` may be the left operand's own: they are written
// last.
base::Error Arith(const Value& l, DType lt, const Value& r, DType rt,
                  std::string_view op, std::string_view shown_op, Value* out,
                  DType* out_dtype);

// Wrapping 64-bit integer arithmetic: "/" truncates and "%" keeps the left
// sign; the most negative value divided by -1 is itself, and % -1 is 0.
base::Result<int64_t> ArithOpInt(int64_t l, int64_t r, std::string_view op);
// IEEE arithmetic; a zero divisor and every "%" are errors.
base::Result<double> ArithOpFloat(std::string_view op, double l, double r);

}  // namespace quorvane::pelidra::engine::runtime
