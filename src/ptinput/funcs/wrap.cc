/*
 * Turns the arguments of a script call into one slot per declared parameter, refuses literals of
 * the wrong kind and evaluates the slots into the values a built-in's body receives.
 * NormalizeFuncParams has to run first, since CheckParams and EvalParams read the
 * `param_normalized` it stores in the call node. EvalParams then sends fixed parameters to
 * GetParam and the remaining slots to GetVarParam. ValidateParams works on declarations alone, and
 * the other steps lean on its rules, such as a variadic parameter coming last.
 * NormalizeFuncArgsDeprecated is a separate entry that fills the same slots with bare value
 * expressions.
 */
#include "src/ptinput/funcs/wrap.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/keyref.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::Node;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::RunStmt;

// A named argument is an assignment node, so the node kind alone decides. Null is accepted and is
// not named.
bool IsNamed(const NodePtr& arg) {
  return arg != nullptr && arg->type() == NodeType::kAssignmentExpr;
}

// The kind of a literal argument; none for every other node.
std::optional<DType> LiteralKind(const Node* node) {
  // An empty slot has no kind, so a parameter that was not given passes the literal checks.
  if (node == nullptr) return std::nullopt;
  switch (node->type()) {
    case NodeType::kStringLiteral:
      return DType::kStr;
    case NodeType::kIntLiteral:
      return DType::kInt;
    case NodeType::kFloatLiteral:
      return DType::kFloat;
    case NodeType::kBoolLiteral:
      return DType::kBool;
    case NodeType::kNilLiteral:
      return DType::kNil;
    case NodeType::kListLiteral:
      return DType::kList;
    case NodeType::kMapLiteral:
      return DType::kMap;
    // Identifiers, calls and other expressions get their kind only by running. A named argument
    // lands here too, because its node is the whole assignment.
    default:
      return std::nullopt;
  }
}

// Refuses only what is certain before running: for a text parameter the literal 5 is refused,
// while a variable passes and is checked by GetParam once it has a value.
bool LiteralRefused(const Node* node, KindSet type) {
  std::optional<DType> kind = LiteralKind(node);
  return kind.has_value() && !type.Has(*kind);
}

// The value node of a named argument (null when it has none).
const Node* NamedValue(const NodePtr& arg) {
  const auto& rhs = arg->AssignmentExpr().rhs;
  return rhs.empty() ? nullptr : rhs[0].get();
}

// The result is also the index of the first variadic slot. When it equals params.size() there is
// no variadic parameter, a test that CheckParams and EvalParams both use.
size_t FixedCount(std::span<const Param> params) {
  if (!params.empty() && params.back().variable_p) return params.size() - 1;
  return params.size();
}

std::string ParamMsg(const Param& p, std::string_view what) {
  std::string msg = "parameter ";
  msg.append(p.name);
  msg.append(": ");
  msg.append(what);
  return msg;
}

}  // namespace

// Visits the value as its variant base and picks the kind from the type of the active alternative,
// at compile time for each branch.
DType ValueKind(const Value& v) {
  return std::visit(
      [](const auto& x) -> DType {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return DType::kNil;
        } else if constexpr (std::is_same_v<T, bool>) {
          return DType::kBool;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return DType::kInt;
        } else if constexpr (std::is_same_v<T, double>) {
          return DType::kFloat;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return DType::kStr;
        } else if constexpr (std::is_same_v<T, pelidra::ast::ListRef>) {
          return DType::kList;
        } else if constexpr (std::is_same_v<T, pelidra::ast::MapRef>) {
          return DType::kMap;
        } else {
          // An alternative without a branch above reports kInvalid; it does not break the build,
          // so a new kind of value needs its own branch.
          return DType::kInvalid;
        }
      },
      static_cast<const pelidra::ast::ValueVariant&>(v));
}

// Walks the declaration once and returns at the first broken rule. An empty declaration passes.
base::Error ValidateParams(std::span<const Param> params) {
  bool seen_optional = false;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // Compares with earlier parameters only, so a repeated name is found at its second use: for
    // names a, b, a the match is i = 2, j = 0.
    for (size_t j = 0; j < i; ++j) {
      if (params[j].name == p.name) {
        return base::Error::New("duplicate parameter name: " +
                                std::string(p.name));
      }
    }
    if (p.variable_p) {
      if (i + 1 != params.size()) {
        return base::Error::New(
            ParamMsg(p, "variable parameter should be the last one"));
      }
      // Has to come before the default is fetched, as the call below goes through this pointer.
      if (p.default_val == nullptr) {
        return base::Error::New(
            ParamMsg(p, "variable parameter should have default value"));
      }
      Varb def = p.default_val();
      // A nil default is accepted for a variadic parameter; GetVarParam turns it into an empty
      // list.
      if (!def.value.is_absent()) {
        const auto* list = std::get_if<pelidra::ast::ListRef>(&def.value);
        if (list == nullptr) {
          return base::Error::New(ParamMsg(p, "default value type not match"));
        }
        // A null list reference counts as an empty list. The loop runs over a temporary that lives
        // until it ends.
        for (const Value& e : *list ? **list : pelidra::ast::List()) {
          if (!p.type.Has(ValueKind(e))) {
            return base::Error::New(
                ParamMsg(p, "default value data type not match"));
          }
        }
      }
      seen_optional = true;
    } else if (p.optional) {
      if (p.default_val == nullptr) {
        return base::Error::New(
            ParamMsg(p, "optional parameter should have default value"));
      }
      Varb def = p.default_val();
      // The declared dtype must agree with the value really held: an int64 value labelled kStr is
      // refused here. The next test then compares that label with the accepted kinds, which is why
      // GetParam can hand out defaults without checking them.
      if (ValueKind(def.value) != def.dtype) {
        return base::Error::New(ParamMsg(p, "value type not match"));
      }
      if (!p.type.Has(def.dtype)) {
        return base::Error::New(
            ParamMsg(p, "default value data type not match"));
      }
      seen_optional = true;
    } else if (seen_optional) {
      return base::Error::New(ParamMsg(
          p, "required parameter should not follow optional parameter"));
    }
  }
  return base::Error();
}

// Errors leave the call node as it was, because the slots are built locally and moved in at the
// end.
PlErrorPtr NormalizeFuncParams(Task& task, std::span<const Param> params,
                               CallExpr& call) {
  const size_t nargs = call.param.size();
  const bool variadic = !params.empty() && params.back().variable_p;
  // Only a variadic declaration may take more arguments than it has parameters, so that case is
  // left to the later steps.
  if (!variadic && nargs > params.size()) {
    return CallError(task, call, "too many parameters");
  }
  // Large enough for both directions: two parameters and one argument give 2 slots, the second
  // empty; one fixed and one variadic parameter with four arguments give 4, of which slots 1 to 3
  // are variadic.
  std::vector<NodePtr> slots(std::max(params.size(), nargs));
  bool named_seen = false;
  for (size_t i = 0; i < nargs; ++i) {
    const NodePtr& arg = call.param[i];
    if (!IsNamed(arg)) {
      // Keeps positional arguments at the front, so that argument i and parameter i still belong
      // together when it is stored by index below.
      if (named_seen) {
        return ArgError(task, arg,
                        "positional parameter should not follow keyword "
                        "parameter");
      }
      slots[i] = arg;
      continue;
    }
    named_seen = true;
    const auto& lhs = arg->AssignmentExpr().lhs;
    if (lhs.empty() || lhs[0] == nullptr ||
        lhs[0]->type() != NodeType::kIdentifier) {
      return ArgError(task, arg, "named parameter must be an identifier");
    }
    const std::string& name = lhs[0]->Identifier().name;
    auto it = std::find_if(params.begin(), params.end(),
                           [&](const Param& p) { return p.name == name; });
    if (it == params.end()) {
      return ArgError(task, arg, "unknown named parameter");
    }
    // Stores the whole assignment, so running the slot later also sets the script variable.
    slots[static_cast<size_t>(it - params.begin())] = arg;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // slots has at least params.size() entries, so the index is in range even for a call without
    // arguments.
    if (!p.optional && !p.variable_p && slots[i] == nullptr) {
      return CallError(
          task, call,
          "missing required parameter `" + std::string(p.name) + "`");
    }
  }
  // Only a variadic call can get here with extra arguments. A name stands for one slot and a named
  // variadic argument for the whole list, so neither can be mixed with extras: with parameters a
  // and rest, `f(1, 2, rest = [3])` is refused.
  if (named_seen && nargs > params.size()) {
    return CallError(task, call, "too many parameters");
  }
  call.param_normalized = std::move(slots);
  return nullptr;
}

// Expects a call that NormalizeFuncParams has accepted. Fixed slots are checked first, then the
// variadic ones as a named list or one by one.
PlErrorPtr CheckParams(Task& task, const CallExpr& call,
                       std::span<const Param> params) {
  const std::vector<NodePtr>& slots = call.param_normalized;
  const size_t nfixed = FixedCount(params);
  for (size_t i = 0; i < nfixed && i < slots.size(); ++i) {
    if (LiteralRefused(slots[i].get(), params[i].type)) {
      return ArgError(task, slots[i], "unexpected data type");
    }
  }
  // Ends here when there is no variadic parameter or no slot for it.
  if (nfixed == params.size() || nfixed >= slots.size()) return nullptr;
  const Param& var = params.back();
  const NodePtr& first = slots[nfixed];
  if (first == nullptr) return nullptr;
  if (IsNamed(first)) {
    const Node* value = NamedValue(first);
    // An assignment without a value becomes kInvalid, which is neither nil nor a list and so ends
    // in the error below.
    const NodeType type = value == nullptr ? NodeType::kInvalid : value->type();
    // nil is allowed for a named variadic argument; GetVarParam reads it as an empty list.
    if (type == NodeType::kNilLiteral) return nullptr;
    if (type != NodeType::kListLiteral) {
      return ArgError(task, first,
                      "unexpected data type, for named variable parameter "
                      "only list and nil are supported");
    }
    for (const NodePtr& e : value->ListLiteral().list) {
      if (LiteralRefused(e.get(), var.type)) {
        return ArgError(task, first, "unexpected data type");
      }
    }
    return nullptr;
  }
  for (size_t i = nfixed; i < slots.size(); ++i) {
    if (LiteralRefused(slots[i].get(), var.type)) {
      return ArgError(task, first, "unexpected data type");
    }
  }
  return nullptr;
}

// `*out` is written only on success. Without a default, a parameter that was not given becomes
// nil.
PlErrorPtr GetParam(Task& task, const Param& param, const NodePtr& slot,
                    Varb* out) {
  if (slot == nullptr) {
    *out = param.default_val != nullptr ? param.default_val()
                                        : Varb{Value(), DType::kNil};
    return nullptr;
  }
  // Runs the slot as a statement because a named argument is an assignment. The kind can be
  // checked only afterwards, so the script variable is already set when a wrong kind is reported.
  Eval e = RunStmt(task, slot);
  if (e.err) return e.err;
  if (!param.type.Has(e.dtype)) {
    return ArgError(task, slot, ParamMsg(param, "type not match"));
  }
  out->value = std::move(e.value);
  out->dtype = e.dtype;
  return nullptr;
}

// Starts from a fresh empty list and then takes one of three ways: the default, one named list, or
// positional values collected one by one. `*out` is written at the end, so an error leaves it
// alone.
PlErrorPtr GetVarParam(Task& task, const Param& param,
                       std::span<const NodePtr> slots, Varb* out) {
  auto list = std::make_shared<pelidra::ast::List>();
  if (slots.empty() || slots[0] == nullptr) {
    if (param.default_val != nullptr) {
      Varb def = param.default_val();
      // A default that is no list, or a null one, keeps the empty list.
      if (auto* l = std::get_if<pelidra::ast::ListRef>(&def.value);
          l != nullptr && *l != nullptr) {
        list = std::move(*l);
      }
    }
  } else if (IsNamed(slots[0])) {
    Eval e = RunStmt(task, slots[0]);
    if (e.err) return e.err;
    if (e.dtype == DType::kList) {
      if (auto* l = std::get_if<pelidra::ast::ListRef>(&e.value);
          l != nullptr && *l != nullptr) {
        // Takes over the list reference instead of copying its elements.
        list = std::move(*l);
      }
    } else if (e.dtype != DType::kNil) {
      return ArgError(task, slots[0], ParamMsg(param, "type not match"));
    }
  } else {
    // Values are run in call order and the first failure ends the call. With int elements, `f(1,
    // "a")` adds 1 and then reports the text.
    for (const NodePtr& slot : slots) {
      if (slot == nullptr) continue;
      Eval e = RunStmt(task, slot);
      if (e.err) return e.err;
      if (!param.type.Has(e.dtype)) {
        return ArgError(task, slot,
                        "parameter " + std::string(param.name) +
                            " element: type not match");
      }
      list->push_back(std::move(e.value));
    }
  }
  // The body gets a list even when no argument was given, so it needs no nil case.
  out->value = std::move(list);
  out->dtype = DType::kList;
  return nullptr;
}

// Works in declaration order, which fixes the order of side effects whatever order the call was
// written in. The first error stops the rest.
PlErrorPtr EvalParams(Task& task, const CallExpr& call,
                      std::span<const Param> params, std::span<Varb> args) {
  const std::vector<NodePtr>& slots = call.param_normalized;
  // A lasting null slot for parameters beyond the stored ones; GetParam takes a reference and
  // reads it as not given.
  static const NodePtr kNone;
  const size_t nfixed = FixedCount(params);
  for (size_t i = 0; i < nfixed; ++i) {
    const NodePtr& slot = i < slots.size() ? slots[i] : kNone;
    if (PlErrorPtr err = GetParam(task, params[i], slot, &args[i])) return err;
  }
  if (nfixed < params.size()) {
    std::span<const NodePtr> rest;
    if (nfixed < slots.size()) {
      rest = std::span<const NodePtr>(slots).subspan(nfixed);
    }
    // All remaining slots become the single last value, so args[nfixed] is its final entry.
    return GetVarParam(task, params.back(), rest, &args[nfixed]);
  }
  return nullptr;
}

PlErrorPtr NormalizeFuncArgsDeprecated(Task& task, CallExpr& call,
                                       std::span<const std::string_view> names,
                                       int required) {
  size_t nrequired = static_cast<size_t>(required);
  // Both tests are needed to clamp the count. With two names, -1 and 5 both mean 2, while 1 stays
  // 1.
  if (required < 0 || nrequired > names.size()) nrequired = names.size();
  // Also keeps the positional index below within slots, which has one entry per name.
  if (call.param.size() > names.size()) {
    return CallError(task, call, "the number of parameters does not match");
  }
  std::vector<NodePtr> slots(names.size());
  bool named_seen = false;
  for (size_t i = 0; i < call.param.size(); ++i) {
    const NodePtr& arg = call.param[i];
    if (IsNamed(arg)) {
      named_seen = true;
      const auto& assign = arg->AssignmentExpr();
      // The target may be whatever GetKeyName accepts, while NormalizeFuncParams takes an
      // identifier only.
      base::Result<std::string> key =
          GetKeyName(assign.lhs.empty() ? nullptr : assign.lhs[0].get());
      if (!key.ok()) return CallError(task, call, key.error().message());
      auto it = std::find(names.begin(), names.end(), *key);
      if (it == names.end()) {
        return CallError(task, call, "argument " + *key + " does not exist");
      }
      // Stores the value without its assignment: for `value_type(val = 1)` the slot holds the
      // literal 1.
      slots[static_cast<size_t>(it - names.begin())] =
          assign.rhs.empty() ? nullptr : assign.rhs[0];
      continue;
    }
    if (named_seen) {
      return CallError(task, call,
                       "positional arguments cannot follow keyword arguments");
    }
    slots[i] = arg;
  }
  for (size_t i = 0; i < nrequired; ++i) {
    // An assignment without a value left its slot null and is therefore reported as missing, like
    // an argument that was never written.
    if (slots[i] == nullptr) {
      return CallError(task, call,
                       "parameter " + std::string(names[i]) + " is required");
    }
  }
  call.param_normalized = std::move(slots);
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
