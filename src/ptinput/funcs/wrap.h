#pragma once

// The typed-parameter wrapper: a built-in declared once as a list of typed
// parameters gets its check half and run half from here, with argument
// normalisation, literal-kind checks, defaults and argument evaluation.
//
// Declaring one (in the family's file):
//
//   constexpr Param kHashParams[] = {{"text", {DType::kStr}},
//                                    {"method", {DType::kStr}}};
//   PlErrorPtr HashFn(Task& task, const CallExpr& call,
//                     std::span<Varb> args);
//   constexpr Function kFuncs[] = {
//       NewFunc<kHashParams, HashFn>("hash", doc_zh, doc_en, category)};
//
// Check half (once per call site): positional and named arguments, in any
// order the rules allow, become one slot per parameter in the call node's
// `param_normalized` (slot i is parameter i; an empty slot was not given;
// a named argument keeps its whole assignment node), then literal
// arguments are checked against the declared kinds. A named argument is
// only kind-checked when the call runs.
//
// Run half (every record): slot i is evaluated with RunStmt for parameter
// i, in declaration order whatever order the call wrote them in; a named
// argument runs as the assignment it is, so the script variable named like
// the parameter is set and stays set. An empty slot takes the parameter's
// default, unchecked. The body then receives exactly one value per
// parameter.
//
// Declarations are validated once, when the tables are built
// (`ValidateParams`); a declaration that breaks a rule stops the library's
// initialisation.
//
// Thread-safety: declarations are constants; a check half writes only the
// call node being compiled; a run half reads the call node and writes only
// its own task.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "src/base/error.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

// Checks a declaration; the first broken rule, in declaration order:
//   "duplicate parameter name: <name>"
//   "parameter <name>: variable parameter should be the last one"
//   "parameter <name>: variable parameter should have default value"
//   "parameter <name>: default value type not match"
//   "parameter <name>: default value data type not match"
//   "parameter <name>: optional parameter should have default value"
//   "parameter <name>: value type not match"
//   "parameter <name>: required parameter should not follow optional
//    parameter"
base::Error ValidateParams(std::span<const Param> params);

// The kind of a host value as a default must report it: absent nil, bool,
// int64 int, double float, text str, list, map; anything else invalid.
DType ValueKind(const Value& v);

// The first step of a typed check half: fills `call.param_normalized`.
// Errors: "too many parameters" and "missing required parameter `<name>`"
// at the call's name; "positional parameter should not follow keyword
// parameter", "named parameter must be an identifier" and "unknown named
// parameter" at the argument.
PlErrorPtr NormalizeFuncParams(Task& task, std::span<const Param> params,
                               pelidra::ast::CallExpr& call);

// The second step: "unexpected data type" at a literal argument whose kind
// the parameter does not take; for a named variadic argument, "unexpected
// data type, for named variable parameter only list and nil are supported"
// unless its value is a list or nil literal.
PlErrorPtr CheckParams(Task& task, const pelidra::ast::CallExpr& call,
                       std::span<const Param> params);

// Evaluates a fixed parameter's slot (null: not given) into `*out`; a
// value of an undeclared kind is "parameter <name>: type not match" at the
// argument; an evaluation error is returned unchanged.
PlErrorPtr GetParam(Task& task, const Param& param,
                    const pelidra::ast::NodePtr& slot, Varb* out);

// Evaluates a variadic parameter's slots into one list: the default when
// none is given (an empty list unless the default is a list); a named
// argument gives the whole list (nil: empty; another kind: "parameter
// <name>: type not match"); positional ones are checked one by one
// ("parameter <name> element: type not match").
PlErrorPtr GetVarParam(Task& task, const Param& param,
                       std::span<const pelidra::ast::NodePtr> slots, Varb* out);

// Every argument of a normalised call, one value per parameter into
// `args`. REQUIRES: args.size() == params.size().
PlErrorPtr EvalParams(Task& task, const pelidra::ast::CallExpr& call,
                      std::span<const Param> params, std::span<Varb> args);

// The check half of a typed built-in. `kExtra`, when given, is a further
// check run after the typed one succeeded.
template <const auto& kParams, auto kExtra = nullptr>
PlErrorPtr WrapFnCheck(Task& task, pelidra::ast::CallExpr& call) {
  if (PlErrorPtr err = NormalizeFuncParams(task, kParams, call)) return err;
  if (PlErrorPtr err = CheckParams(task, call, kParams)) return err;
  if constexpr (!std::is_same_v<decltype(kExtra), std::nullptr_t>) {
    return kExtra(task, call);
  }
  return nullptr;
}

// The run half of a typed built-in.
template <const auto& kParams, FnCall kBody>
PlErrorPtr WrapFnCall(Task& task, const pelidra::ast::CallExpr& call) {
  std::array<Varb, std::size(kParams)> args;
  if (PlErrorPtr err = EvalParams(task, call, kParams, args)) return err;
  return kBody(task, call, args);
}

// The row of a typed built-in. `kExtra` as for WrapFnCheck.
template <const auto& kParams, FnCall kBody, auto kExtra = nullptr>
constexpr Function NewFunc(std::string_view name, std::string_view doc_zh,
                           std::string_view doc_en, CategoryLabel category) {
  static_assert(std::size(kParams) > 0, "a typed built-in has parameters");
  return Function{
      .name = name,
      .args = kParams,
      .call = &WrapFnCall<kParams, kBody>,
      .check = &WrapFnCheck<kParams, kExtra>,
      .doc_zh = doc_zh,
      .doc_en = doc_en,
      .category = category,
  };
}

// The normaliser of untyped check halves that accept named arguments:
// fills `call.param_normalized` with one slot per name (a named argument's
// value expression, not the assignment, so no variable is set), the first
// `required` of them filled (a negative or too large `required` means all).
// Its errors are at the call's name: "the number of parameters does not
// match", "argument <key> does not exist", "positional arguments cannot
// follow keyword arguments", "parameter <name> is required", or the
// key-name error of a named argument's target.
PlErrorPtr NormalizeFuncArgsDeprecated(Task& task, pelidra::ast::CallExpr& call,
                                       std::span<const std::string_view> names,
                                       int required);

}  // namespace quorvane::ptinput::funcs
