/*
 * Each script function here is a pair of C++ functions, found by name through the tables that
 * Funcs() and Checks() return. The check half runs first on a mutable call node: it validates the
 * arguments and may leave work done for later, such as a compiled pattern in the node or a named
 * pattern in the task. The run half gets the same node as const and relies on what its check
 * established, so it indexes the arguments without counting them again. A null error pointer means
 * success in both halves.
 */
#include "src/testing/pelidra/builtins.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "src/grok/grok.h"
#include "src/grok/pattern.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::testing::pelidra {

namespace {

namespace ast = ::quorvane::pelidra::ast;
namespace runtime = ::quorvane::pelidra::engine::runtime;
using ast::DType;
using ast::NodeType;
using runtime::PlErrorPtr;
using runtime::Task;

// Null when the task's input is of another type; callers test for it before touching the point.
ptinput::PlInputPt* Point(Task& task) {
  return dynamic_cast<ptinput::PlInputPt*>(task.InData());
}

bool IsString(const ast::NodePtr& node) {
  return node != nullptr && node->type() == NodeType::kStringLiteral;
}

// A null argument is reported as kInvalid, so the error texts can be built without a test at each
// caller.
std::string_view KindOf(const ast::NodePtr& node) {
  return ast::String(node == nullptr ? NodeType::kInvalid : node->type());
}

PlErrorPtr UseCheck(Task& task, ast::CallExpr& call) {
  if (call.param.size() != 1) {
    return runtime::NewRunError(
        task, fmt::format("func {} expects 1 args", call.name), call.name_pos);
  }
  if (!IsString(call.param[0])) {
    return runtime::NewRunError(
        task,
        fmt::format("param key expects StringLiteral, got {}",
                    KindOf(call.param[0])),
        ast::NodeStartPos(call.param[0]));
  }
  // Hands over the node's own address, since Use() later looks for the linked script in that same
  // node.
  task.SetCallRef(&call);
  return nullptr;
}

PlErrorPtr Use(Task& task, const ast::CallExpr& call) {
  const runtime::Script* script = runtime::LinkedScript(call);
  // A call with no script linked to it does nothing and is no error.
  if (script == nullptr) return nullptr;
  if (PlErrorPtr err = script->RefRun(task)) {
    // Nested calls each add their own position as the error travels outwards: if a uses b and b
    // uses c, a failure in c gains the position of the call in b first, then of the one in a.
    err->ChainAppend(task.Name(), call.name_pos);
    return err;
  }
  return nullptr;
}

PlErrorPtr AddPatternCheck(Task& task, ast::CallExpr& call) {
  if (call.param.size() != 2) {
    return runtime::NewRunError(
        task, fmt::format("func {} expected 2 args", call.name), call.name_pos);
  }
  for (const ast::NodePtr& p : call.param) {
    if (!IsString(p)) {
      return runtime::NewRunError(
          task, fmt::format("expect StringLiteral, got {}", KindOf(p)),
          ast::NodeStartPos(p));
    }
  }
  // The work happens in the check pass because GrokCheck() compiles there too; a pattern stored
  // only at run time would come too late for it. That is why the run half of add_pattern is
  // Nothing().
  auto pattern =
      grok::DenormalizePattern(call.param[1]->StringLiteral().val, &task);
  if (!pattern.ok()) {
    return runtime::NewRunError(task, pattern.error().message(), call.name_pos);
  }
  task.SetPattern(call.param[0]->StringLiteral().val, std::move(*pattern));
  return nullptr;
}

PlErrorPtr GrokCheck(Task& task, ast::CallExpr& call) {
  // A node that already holds a compiled pattern passes at once, so checking the same tree again
  // does not compile it twice.
  if (call.grok != nullptr) return nullptr;
  if (call.param.size() != 2 || call.param[0] == nullptr ||
      call.param[0]->type() != NodeType::kIdentifier ||
      !IsString(call.param[1])) {
    return runtime::NewRunError(task, "grok(key, 'pattern')", call.name_pos);
  }
  auto re = grok::CompilePattern(call.param[1]->StringLiteral().val, &task);
  if (!re.ok()) {
    return runtime::NewRunError(task, re.error().message(), call.name_pos);
  }
  call.grok = std::move(*re);
  return nullptr;
}

PlErrorPtr Grok(Task& task, const ast::CallExpr& call) {
  // Without a compiled pattern the call leaves no return value at all, unlike a failed match,
  // which returns false.
  if (call.grok == nullptr) return nullptr;
  auto text = task.GetKeyConv2Str(call.param[0]->Identifier().name);
  bool matched = false;
  // A key whose text cannot be had counts as no match, not as an error.
  if (text.ok()) {
    auto captures = call.grok->Run(*text, false);
    matched = captures.ok();
    ptinput::PlInputPt* pt = Point(task);
    const auto& names = call.grok->MatchNames();
    // Testing `matched` in the loop condition keeps `captures` from being dereferenced when it
    // holds an error. Names and captures run in parallel, so index i serves both.
    for (size_t i = 0; matched && pt != nullptr && i < names.size(); ++i) {
      pt->Set(names[i], std::string((*captures)[i]), DType::kStr);
    }
  }
  (void)task.Regs().ReturnAppend(matched, DType::kBool);
  return nullptr;
}

PlErrorPtr SetKeyCheck(Task& task, ast::CallExpr& call) {
  if (call.param.size() != 2 || call.param[0] == nullptr ||
      call.param[0]->type() != NodeType::kIdentifier) {
    return runtime::NewRunError(task, "set_key(name, value)", call.name_pos);
  }
  return nullptr;
}

PlErrorPtr SetKey(Task& task, const ast::CallExpr& call) {
  // The value is evaluated before the point is touched, so a failing expression leaves the point
  // as it was.
  runtime::Eval e = runtime::RunStmt(task, call.param[1]);
  if (e.err) return e.err;
  if (ptinput::PlInputPt* pt = Point(task)) {
    pt->Set(call.param[0]->Identifier().name, std::move(e.value), e.dtype);
  }
  return nullptr;
}

PlErrorPtr AddPointCheck(Task& task, ast::CallExpr& call) {
  if (call.param.size() != 2 && call.param.size() != 3) {
    return runtime::NewRunError(task, "add_point(name, fields)", call.name_pos);
  }
  return nullptr;
}

// Arguments are evaluated from left to right and the first error ends the call, before a sub-point
// is added.
PlErrorPtr AddPoint(Task& task, const ast::CallExpr& call) {
  runtime::Eval name = runtime::RunStmt(task, call.param[0]);
  if (name.err) return name.err;
  runtime::Eval fields = runtime::RunStmt(task, call.param[1]);
  if (fields.err) return fields.err;
  std::optional<point::SysTime> time;
  if (call.param.size() == 3) {
    runtime::Eval t = runtime::RunStmt(task, call.param[2]);
    if (t.err) return t.err;
    // Only an integer sets the time; a third argument of another type leaves it empty, as if it
    // had not been given.
    if (const auto* ns = std::get_if<int64_t>(&t.value)) {
      time = point::SysTime(std::chrono::nanoseconds(*ns));
    }
  }
  const auto* text = std::get_if<std::string>(&name.value);
  const auto* map = std::get_if<ast::MapRef>(&fields.value);
  ptinput::PlInputPt* pt = Point(task);
  // The check half only counts arguments, so their types are tested here, once the values exist. A
  // map value may itself hold a null reference, hence the separate test of *map.
  if (text == nullptr || map == nullptr || *map == nullptr || pt == nullptr) {
    return runtime::NewRunError(task, "add_point(name, fields)", call.name_pos);
  }
  pt->AppendSubPoint(ptinput::NewPlPt(pt->Category(), *text, {}, **map, time));
  return nullptr;
}

// Only sets a mark: the script goes on after drop(), whereas Exit() asks the task to stop.
PlErrorPtr Drop(Task& task, const ast::CallExpr&) {
  if (ptinput::PlInputPt* pt = Point(task)) pt->MarkDrop(true);
  return nullptr;
}

PlErrorPtr StatusOff(Task& task, const ast::CallExpr&) {
  if (ptinput::PlInputPt* pt = Point(task)) pt->SetStatusMapping(false);
  return nullptr;
}

PlErrorPtr Exit(Task& task, const ast::CallExpr&) {
  // The end of the run is signalled through the task, not through an error, so the caller sees a
  // success.
  task.SetExit();
  return nullptr;
}

PlErrorPtr Fail(Task& task, const ast::CallExpr& call) {
  return runtime::NewRunError(task, "failed", call.name_pos);
}

// Serves two names: add_pattern, whose work is done in its check, and nocheck.
PlErrorPtr Nothing(Task&, const ast::CallExpr&) { return nullptr; }

// Check half of the functions that read no arguments; a call with surplus arguments passes as
// well.
PlErrorPtr Accept(Task&, ast::CallExpr&) { return nullptr; }

}  // namespace

runtime::FuncCallMap Funcs() {
  return runtime::FuncCallMap{
      {"use", &Use},
      {"add_pattern", &Nothing},
      {"grok", &Grok},
      {"set_key", &SetKey},
      {"add_point", &AddPoint},
      {"drop", &Drop},
      {"status_off", &StatusOff},
      {"exit", &Exit},
      {"fail", &Fail},
      {"nocheck", &Nothing},
  };
}

runtime::FuncCheckMap Checks() {
  return runtime::FuncCheckMap{
      {"use", &UseCheck},
      {"add_pattern", &AddPatternCheck},
      {"grok", &GrokCheck},
      {"set_key", &SetKeyCheck},
      {"add_point", &AddPointCheck},
      {"drop", &Accept},
      {"status_off", &Accept},
      {"exit", &Accept},
      {"fail", &Accept},
  };
}

}  // namespace quorvane::testing::pelidra
