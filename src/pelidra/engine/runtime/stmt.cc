// Statements, control flow and calls.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "src/base/utf8.h"
#include "src/pelidra/engine/runtime/interp.h"

namespace quorvane::pelidra::engine::runtime {

namespace {

using ast::NodeType;

template <typename T>
Eval Literal(const T& v, DType dtype) {
  Eval e;
  e.value = v;
  e.dtype = dtype;
  return e;
}

Eval ReadIdentifier(Task& task, const std::string& name) {
  Eval e;
  task.ReadName(name, &e.value, &e.dtype);
  return e;
}

// A statement whose value nobody reads.
PlErrorPtr Exec(Task& task, const ast::Node* node) {
  // Only a direct assignment takes this path; one in parentheses goes through RunStmt and the
  // two-argument call.
  if (node != nullptr && node->type() == NodeType::kAssignmentExpr) {
    return RunAssignmentExpr(task, node->AssignmentExpr(), false).err;
  }
  return RunStmt(task, node).err;
}

// The guard closes the block's scope on the error path as well.
PlErrorPtr RunBlock(Task& task, const ast::BlockStmt& block) {
  ScopeGuard scope(task);
  return RunStmts(task, block.stmts);
}

// After a loop's turn: clears continue, and answers whether the loop ends
// (break, which it clears, or the stop test).
bool LoopEnds(Task& task) {
  // Break is cleared here so that it ends only the innermost loop. An exit is left set, so each
  // enclosing loop stops in turn.
  if (task.loop_break()) {
    task.set_loop_break(false);
    return true;
  }
  if (task.loop_continue()) task.set_loop_continue(false);
  return task.StmtRetrun();
}

}  // namespace

PlErrorPtr RunStmts(Task& task, const ast::Stmts& stmts) {
  for (const ast::NodePtr& stmt : stmts) {
    if (PlErrorPtr err = Exec(task, stmt.get())) {
      // Marks the task as ended, so the error stops the whole run and not just this block.
      task.SetExit();
      return err;
    }
    // Tested after a statement, never before, so the first statement runs even if the signal is
    // already true. Break and continue only set flags in RunStmt and rely on this test to skip the
    // rest of the block.
    if (task.StmtRetrun()) break;
  }
  return nullptr;
}

// Evaluates one node by its type; compound nodes come back here through their Run helpers. Errors
// travel up in the result's `err`, which callers must test before using the value. A null node
// gives an empty result, not an error.
Eval RunStmt(Task& task, const ast::Node* node) {
  // Every return is a prvalue, so the result is built in place.
  if (node == nullptr || !node->has_record()) return Eval();
  switch (node->type()) {
    case NodeType::kIdentifier:
      return ReadIdentifier(task, node->Identifier().name);
    case NodeType::kStringLiteral:
      return Literal(node->StringLiteral().val, DType::kStr);
    case NodeType::kIntLiteral:
      return Literal(node->IntegerLiteral().val, DType::kInt);
    case NodeType::kFloatLiteral:
      return Literal(node->FloatLiteral().val, DType::kFloat);
    case NodeType::kBoolLiteral:
      return Literal(node->BoolLiteral().val, DType::kBool);
    case NodeType::kNilLiteral:
      return Literal(std::monostate(), DType::kNil);
    case NodeType::kParenExpr:
      return RunStmt(task, node->ParenExpr().param);
    case NodeType::kAttrExpr:
      // A key path, meaningful only to the built-ins that read it.
      return Eval();
    case NodeType::kInExpr:
      return RunInExpr(task, node->InExpr());
    case NodeType::kUnaryExpr:
      return RunUnaryExpr(task, node->UnaryExpr());
    case NodeType::kArithmeticExpr:
      return RunArithmeticExpr(task, node->ArithmeticExpr());
    case NodeType::kConditionalExpr:
      return RunConditionExpr(task, node->ConditionalExpr());
    case NodeType::kListLiteral:
      return RunListInitExpr(task, node->ListLiteral());
    case NodeType::kMapLiteral:
      return RunMapInitExpr(task, node->MapLiteral());
    case NodeType::kIndexExpr:
      return RunIndexExprGet(task, node->IndexExpr());
    case NodeType::kAssignmentExpr:
      return RunAssignmentExpr(task, node->AssignmentExpr());
    case NodeType::kSliceExpr:
      return RunSliceExpr(task, node->SliceExpr());
    case NodeType::kCallExpr:
      return RunCallExpr(task, node->CallExpr());
    case NodeType::kIfelseStmt:
      return RunIfElseStmt(task, node->IfelseStmt());
    case NodeType::kForStmt:
      return RunForStmt(task, node->ForStmt());
    case NodeType::kForInStmt:
      return RunForInStmt(task, node->ForInStmt());
    case NodeType::kContinueStmt:
      // Nothing jumps here: the flag stays set while the enclosing blocks unwind, until the loop's
      // LoopEnds clears it.
      task.set_loop_continue(true);
      return Eval();
    case NodeType::kBreakStmt:
      task.set_loop_break(true);
      return Eval();
    case NodeType::kInvalid:
    case NodeType::kBlockStmt:
      break;
  }
  return Eval();
}

// The dtype picks the rule, and a value that does not match it counts as false instead of
// throwing. Zero, empty strings, empty or null containers and nil are false; the string "0" is
// true because it is not empty.
bool CondTrue(const Value& value, DType dtype) {
  switch (dtype) {
    case DType::kBool:
      if (const bool* b = std::get_if<bool>(&value)) return *b;
      return false;
    case DType::kInt:
      if (const int64_t* i = std::get_if<int64_t>(&value)) return *i != 0;
      return false;
    case DType::kFloat:
      // NaN is not equal to 0, so it is true.
      if (const double* f = std::get_if<double>(&value)) return *f != 0;
      return false;
    case DType::kStr:
      if (const auto* s = std::get_if<std::string>(&value)) return !s->empty();
      return false;
    case DType::kList:
      if (const auto* l = std::get_if<ast::ListRef>(&value)) {
        return *l != nullptr && !(*l)->empty();
      }
      return false;
    case DType::kMap:
      if (const auto* m = std::get_if<ast::MapRef>(&value)) {
        return *m != nullptr && !(*m)->empty();
      }
      return false;
    default:
      return false;
  }
}

Eval RunIfElseStmt(Task& task, const ast::IfelseStmt& r) {
  // Opened before the first condition, so it covers all conditions; the chosen block opens its own
  // scope inside it.
  ScopeGuard scope(task);
  for (const ast::IfStmtElem& branch : r.if_list) {
    Eval cond = RunStmt(task, branch.condition);
    if (cond.err) return cond;
    // The first true condition decides: later conditions are not evaluated, so their side effects
    // do not happen.
    if (CondTrue(cond.value, cond.dtype)) {
      return Eval::Error(RunBlock(task, branch.block));
    }
  }
  if (r.else_block) return Eval::Error(RunBlock(task, *r.else_block));
  return Eval();
}

Eval RunForStmt(Task& task, const ast::ForStmt& r) {
  // Holds what the init statement creates for the whole loop, while RunBlock gives the body a new
  // scope on each turn.
  ScopeGuard scope(task);
  if (r.init != nullptr) {
    if (PlErrorPtr err = Exec(task, r.init.get())) return Eval::Error(err);
  }
  for (;;) {
    // A missing condition counts as true, so such a loop ends only by break, an error or the stop
    // test.
    if (r.cond != nullptr) {
      Eval cond = RunStmt(task, r.cond);
      if (cond.err) return cond;
      if (!CondTrue(cond.value, cond.dtype)) break;
    }
    if (PlErrorPtr err = RunBlock(task, r.body)) return Eval::Error(err);
    // Comes before the step, so break skips the step and continue does not. With i = 0; i < 3; i =
    // i + 1 and a body of just continue, the body runs for 0, 1 and 2 and the condition fails at
    // 3.
    if (LoopEnds(task)) break;
    if (r.loop != nullptr) {
      if (PlErrorPtr err = Exec(task, r.loop.get())) return Eval::Error(err);
    }
  }
  return Eval();
}

Eval RunForInStmt(Task& task, const ast::ForInStmt& r) {
  ScopeGuard statement_scope(task);
  Eval iter = RunStmt(task, r.iter);
  if (iter.err) return iter;
  const ast::Node* varb = r.varb.get();
  if (varb == nullptr || varb->type() != NodeType::kIdentifier) {
    return Eval::Error(NewRunError(
        task,
        fmt::format(
            "varb node type expect identifier, but {}",
            ast::String(varb == nullptr ? NodeType::kInvalid : varb->type())),
        r.for_pos));
  }
  const std::string& name = varb->Identifier().name;
  // One scope serves all turns: it holds the loop variable and is emptied by StackClear between
  // turns rather than reopened.
  ScopeGuard iteration_scope(task);
  switch (iter.dtype) {
    case DType::kStr: {
      const std::string* text = std::get_if<std::string>(&iter.value);
      const std::string_view s = text != nullptr ? *text : std::string_view();
      // `at` counts bytes and moves by the width of each decoded character: for "aé" in UTF-8 it
      // goes 0, 1, 3, giving two turns. The view stays valid because `iter` owns the text until
      // the function returns.
      for (size_t at = 0; at < s.size();) {
        const base::DecodedRune d = base::DecodeRune(s.substr(at));
        at += d.width;
        std::string ch;
        base::AppendRune(&ch, d.rune);
        (void)task.SetVarb(name, std::move(ch), DType::kStr);
        PlErrorPtr err = RunStmts(task, r.body.stmts);
        // Placed before the error test so that the scope is emptied on every way out of the turn.
        task.StackClear();
        if (err) return Eval::Error(err);
        if (LoopEnds(task)) break;
      }
      return Eval();
    }
    case DType::kList: {
      const auto* ref = std::get_if<ast::ListRef>(&iter.value);
      if (ref == nullptr || *ref == nullptr) return Eval();
      const ast::ListRef list = *ref;
      // The length is fixed at the start, so elements the body appends are not visited: a list of
      // 3 that grows on each turn still gets 3 turns. If the first turn cuts it to 1 element, the
      // size test ends the loop at i = 1.
      const size_t n = list->size();
      for (size_t i = 0; i < n; ++i) {
        task.StackClear();
        // The body may have shortened the list.
        if (i >= list->size()) break;
        auto [value, dtype] = ast::DectDataType((*list)[i]);
        if (dtype == DType::kInvalid) {
          return Eval::Error(
              NewRunError(task, "inner type error", ast::NodeStartPos(r.iter)));
        }
        (void)task.SetVarb(name, std::move(value), dtype);
        if (PlErrorPtr err = RunStmts(task, r.body.stmts)) {
          return Eval::Error(err);
        }
        if (LoopEnds(task)) break;
      }
      return Eval();
    }
    case DType::kMap: {
      const auto* ref = std::get_if<ast::MapRef>(&iter.value);
      if (ref == nullptr || *ref == nullptr) return Eval();
      // Keys the body adds are not visited.
      std::vector<std::string> keys;
      keys.reserve((*ref)->size());
      // The keys are copied because walking the map while the body changes it could invalidate the
      // iterator. A key the body removes still gets its turn.
      for (const auto& entry : **ref) keys.push_back(entry.first);
      for (std::string& key : keys) {
        task.StackClear();
        (void)task.SetVarb(name, std::move(key), DType::kStr);
        if (PlErrorPtr err = RunStmts(task, r.body.stmts)) {
          return Eval::Error(err);
        }
        if (LoopEnds(task)) break;
      }
      return Eval();
    }
    // Nil, bool, int and float values end here, with the error placed at the start of the iterated
    // expression.
    default:
      return Eval::Error(
          NewRunError(task,
                      fmt::format("unsupported type: {}, not iter value",
                                  ast::String(iter.dtype)),
                      ast::NodeStartPos(r.iter)));
  }
}

Eval RunCallExpr(Task& task, const ast::CallExpr& r) {
  FuncCall fn = nullptr;
  // An unknown name yields an empty result without an error, and its arguments are not evaluated.
  if (!task.GetFuncCall(r.name, &fn) || fn == nullptr) return Eval();
  PlErrorPtr err = fn(task, r);
  PlReg& regs = task.Regs();
  Eval out;
  if (err) {
    out.err = std::move(err);
  } else if (regs.Count() > 0) {
    // Only the first result becomes the value of the call: ret(1, 2) used as an expression gives
    // 1, and the reset below drops the 2.
    Varb first = regs.TakeFirst();
    out.value = std::move(first.value);
    out.dtype = first.dtype;
  }
  // Runs after errors too, so results left by one call cannot be taken for those of the next. A
  // function must therefore finish evaluating its arguments before it appends results.
  regs.Reset();
  return out;
}

}  // namespace quorvane::pelidra::engine::runtime
