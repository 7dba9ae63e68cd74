/*
 * Implements script built-ins as pairs: a check half that validates the call node, and a run half
 * that executes it. The run halves index parameters and open literals without testing them again,
 * so the check half must have passed first; for two of the pairs it also fills the
 * param_normalized list that the run half reads. Variables come from task.GetKey and expressions
 * from RunStmt. Results leave either through the task's return registers or, for the two group
 * functions, as a field on the point. A null PlErrorPtr means success, which includes the many
 * cases where a call quietly does nothing.
 */
#include "src/ptinput/funcs/var_funcs.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/strconv.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/values.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/literal.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::ListRef;
using pelidra::ast::MapRef;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::KeyRef;
using pelidra::engine::runtime::ReleaseValue;
using pelidra::engine::runtime::RunStmt;

// Removes `key` from `map`, releasing a deep nest under it level by level.
void EraseKey(pelidra::ast::Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  // Must come before the erase, which destroys the entry and invalidates `it`.
  ReleaseValue(it->second);
  map.erase(it);
}

// One step of an index path into a list or map: the element the index
// names, or nothing when the index has the wrong kind, names no key or
// lies outside the list (negative indexes count from the end).
std::optional<Value> Step(const Value& cur, const Eval& index) {
  if (const auto* m = std::get_if<MapRef>(&cur)) {
    const auto* key = std::get_if<std::string>(&index.value);
    // Both the declared kind and the stored alternative must agree, and a null reference counts as
    // no element.
    if (index.dtype != DType::kStr || key == nullptr || *m == nullptr) {
      return std::nullopt;
    }
    auto it = (*m)->find(*key);
    if (it == (*m)->end()) return std::nullopt;
    // Returns a copy of the value; for a nested list or map that is another reference to the same
    // container, which lets delete() edit the original.
    return it->second;
  }
  if (const auto* l = std::get_if<ListRef>(&cur)) {
    const auto* i = std::get_if<int64_t>(&index.value);
    if (index.dtype != DType::kInt || i == nullptr || *l == nullptr) {
      return std::nullopt;
    }
    const auto n = static_cast<int64_t>((*l)->size());
    // With n = 3, index -1 becomes 2, while -4 becomes -1 and is rejected below. The sum cannot
    // overflow, since it adds a non-negative n to a negative index.
    const int64_t at = *i < 0 ? *i + n : *i;
    if (at < 0 || at >= n) return std::nullopt;
    return (**l)[static_cast<size_t>(at)];
  }
  return std::nullopt;
}

// What the elements of the range list print as in check messages.
std::string RangeText(const NodePtr& range) {
  std::string out = "[";
  // Anything but a list literal prints as "[]"; two bounds print as "[1 5]".
  if (KindOf(range) == NodeType::kListLiteral) {
    const auto& elems = range->ListLiteral().list;
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out += " ";
      out += elems[i] == nullptr ? "Invalid" : elems[i]->String();
    }
  }
  out += "]";
  return out;
}

// The node must be an int or float literal, as GroupChecking ensures for both bounds. Integers
// beyond 2^53 may be rounded by the conversion.
double NumberOf(const NodePtr& node) {
  return KindOf(node) == NodeType::kIntLiteral
             ? static_cast<double>(node->IntegerLiteral().val)
             : node->FloatLiteral().val;
}

// The target of group_between() and group_in(): new_key when given, else
// the key they read.
std::string GroupTarget(const CallExpr& call) {
  return CheckedKeyName(call.param.size() == 4 ? call.param[3] : call.param[0]);
}

// Without a new_key this overwrites the key that was read.
void WriteGroupValue(Task& task, const CallExpr& call, Varb value) {
  // Only the `value` member is moved from, so reading `dtype` in the same call is sound in
  // whatever order the arguments are evaluated.
  AddKey2PtWithVal(task.InData(), GroupTarget(call), std::move(value.value),
                   value.dtype, KeyKind::kField);
}

}  // namespace

PlErrorPtr AppendChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expects 2 args", call.name));
  }
  // Append opens this node as an Identifier without looking again.
  if (KindOf(call.param[0]) != NodeType::kIdentifier) {
    return ArgError(
        task, call.param[0],
        "the first param expects Identifier, got " + KindName(call.param[0]));
  }
  return nullptr;
}

PlErrorPtr Append(Task& task, const CallExpr& call) {
  const std::string& name = call.param[0]->Identifier().name;
  base::Result<KeyRef> ref = task.GetKey(name);
  // On this path and the next, nothing is put in the return registers and the script goes on.
  if (!ref.ok()) {
    BuiltinLog().Debugf("key `{}` does not exist, ignored", name);
    return nullptr;
  }
  const Varb& arr = ref->get();
  if (arr.dtype != DType::kList) {
    BuiltinLog().Debugf("cannot append to a {}",
                        pelidra::ast::String(arr.dtype));
    return nullptr;
  }
  // Held before the element runs: the element's expression may assign the
  // variable anew.
  const auto* held = std::get_if<ListRef>(&arr.value);
  // Shares the list without copying its elements. `arr` refers into the variable and should not be
  // used once RunStmt has run. A null list is treated as empty.
  ListRef old = held != nullptr ? *held : nullptr;
  Eval elem = RunStmt(task, call.param[1]);
  if (elem.err) return elem.err;
  auto out = std::make_shared<pelidra::ast::List>();
  // The copy is shallow: nested lists and maps are shared between the old list and the new one.
  if (old != nullptr) {
    out->reserve(old->size() + 1);
    *out = *old;
  }
  // The element goes in as a single value, so appending [3] to [1, 2] gives [1, 2, [3]].
  out->push_back(std::move(elem.value));
  (void)task.Regs().ReturnAppend(Value(std::move(out)), DType::kList);
  return nullptr;
}

PlErrorPtr DeleteMapItemChecking(Task& task, CallExpr& call) {
  // The order fixes the positions in param_normalized: src is 0 and key is 1, which DeleteMapItem
  // relies on.
  static constexpr std::string_view kNames[] = {"src", "key"};
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kNames, /*required=*/2)) {
    return err;
  }
  const NodePtr& src = call.param_normalized[0];
  const NodePtr& key = call.param_normalized[1];
  if (!KindIn(src, {NodeType::kIdentifier, NodeType::kIndexExpr})) {
    return ArgError(
        task, src,
        "param key expect IndexExpr or Identifier, got " + KindName(src));
  }
  // With a literal key, the run half can read the text straight from the node, with no evaluation.
  if (KindOf(key) != NodeType::kStringLiteral) {
    return ArgError(task, key,
                    "param key expect StringLiteral, got " + KindName(key));
  }
  return nullptr;
}

// Handles a plain variable directly and walks an index path otherwise. For m["a"][-1] with key
// "b", `cur` goes from the map m to the list under "a", then to its last element, and "b" is
// erased there.
PlErrorPtr DeleteMapItem(Task& task, const CallExpr& call) {
  const NodePtr& src = call.param_normalized[0];
  const std::string& key = call.param_normalized[1]->StringLiteral().val;
  if (KindOf(src) == NodeType::kIdentifier) {
    const std::string& name = src->Identifier().name;
    base::Result<KeyRef> ref = task.GetKey(name);
    if (!ref.ok()) {
      BuiltinLog().Debugf("key `{}' not exist, ignored", name);
      return nullptr;
    }
    if (auto* m = std::get_if<MapRef>(&ref->get().value); m && *m) {
      // Edits the map in place, so every other holder of the same map sees the key disappear.
      EraseKey(**m, key);
    }
    return nullptr;
  }
  const pelidra::ast::IndexExpr& path = src->IndexExpr();
  // A path without a named root has no variable to start from, so nothing is deleted.
  if (!path.obj.has_value()) return nullptr;
  base::Result<KeyRef> ref = task.GetKey(path.obj->name);
  if (!ref.ok()) return nullptr;
  // A copy of the reference, so the containers walked stay alive whatever
  // the index expressions assign.
  Value cur = ref->get().value;
  for (const NodePtr& index : path.index) {
    Eval e = RunStmt(task, index);
    // A failing index expression drops the deletion without an error, whereas append() and len()
    // pass such errors on.
    if (e.err) return nullptr;
    std::optional<Value> next = Step(cur, e);
    if (!next) return nullptr;
    // `next` owns its value, so replacing `cur`, and with it the hold on the outer container,
    // cannot invalidate the element.
    cur = *std::move(next);
  }
  // If the walk ends on anything but a map, nothing is removed.
  if (auto* m = std::get_if<MapRef>(&cur); m && *m) EraseKey(**m, key);
  return nullptr;
}

// Checks just the count: an argument of any kind is accepted, and Len settles its kind at run
// time.
PlErrorPtr LenChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call, fmt::format("func {} expected 1", call.name));
  }
  return nullptr;
}

PlErrorPtr Len(Task& task, const CallExpr& call) {
  Eval e = RunStmt(task, call.param[0]);
  if (e.err) return e.err;
  // Stays 0 for numbers, booleans, nil and null containers, so a result is returned unless the
  // evaluation fails.
  int64_t n = 0;
  if (e.dtype == DType::kStr) {
    if (const auto* s = std::get_if<std::string>(&e.value)) {
      // Bytes, not characters: "é" in UTF-8 counts as 2.
      n = static_cast<int64_t>(s->size());
    }
  } else if (e.dtype == DType::kList) {
    if (const auto* l = std::get_if<ListRef>(&e.value); l && *l) {
      n = static_cast<int64_t>((*l)->size());
    }
  } else if (e.dtype == DType::kMap) {
    if (const auto* m = std::get_if<MapRef>(&e.value); m && *m) {
      n = static_cast<int64_t>((*m)->size());
    }
  }
  (void)task.Regs().ReturnAppend(Value(n), DType::kInt);
  return nullptr;
}

PlErrorPtr ValueTypeChecking(Task& task, CallExpr& call) {
  static constexpr std::string_view kNames[] = {"val"};
  return NormalizeFuncArgsDeprecated(task, call, kNames, /*required=*/1);
}

PlErrorPtr ValueType(Task& task, const CallExpr& call) {
  Eval e = RunStmt(task, call.param_normalized[0]);
  std::string_view name;
  // An evaluation error is not passed on; the name stays empty and the script receives "".
  if (!e.err) {
    switch (e.dtype) {
      case DType::kBool:
      case DType::kInt:
      case DType::kFloat:
      case DType::kStr:
      case DType::kList:
      case DType::kMap:
        name = pelidra::ast::String(e.dtype);
        break;
      default:
        break;
    }
  }
  (void)task.Regs().ReturnAppend(Value(std::string(name)), DType::kStr);
  return nullptr;
}

// The count is tested first, since the later steps index the parameters. What remains for the run
// half is new_value, which is not examined here.
PlErrorPtr GroupChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 3 && call.param.size() != 4) {
    return CallError(task, call,
                     fmt::format("func `{}' expected 3 or 4 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  if (call.param.size() == 4) {
    if (PlErrorPtr err = CheckKeyRef(task, call.param[3])) return err;
  }
  const NodePtr& range = call.param[1];
  // Exactly two elements are required, which makes the [0] and [1] accesses below and in Group
  // valid.
  if (KindOf(range) != NodeType::kListLiteral ||
      range->ListLiteral().list.size() != 2) {
    return ArgError(task, range,
                    fmt::format("param between range value `{}' is not "
                                "expected",
                                RangeText(range)));
  }
  for (const NodePtr& bound : range->ListLiteral().list) {
    if (!KindIn(bound, {NodeType::kIntLiteral, NodeType::kFloatLiteral})) {
      return ArgError(
          task, bound,
          fmt::format("range value `{}' is not expected", RangeText(range)));
    }
  }
  const double start = NumberOf(range->ListLiteral().list[0]);
  const double end = NumberOf(range->ListLiteral().list[1]);
  // Equal bounds pass, so [5, 5] is a range matching exactly 5.
  if (start > end) {
    return CallError(
        task, call,
        fmt::format("range value start {} must le end {}",
                    base::FormatFloatV(start), base::FormatFloatV(end)));
  }
  return nullptr;
}

// Reads the key, casts it to a float and compares it with both bounds; a value of 200 against
// [200, 299] becomes 200.0 and matches.
PlErrorPtr Group(Task& task, const CallExpr& call) {
  const std::string key = CheckedKeyName(call.param[0]);
  base::Result<KeyRef> ref = task.GetKey(key);
  if (!ref.ok()) {
    BuiltinLog().Debugf("key `{}' not exist, ignored", key);
    return nullptr;
  }
  const auto& bounds = call.param[1]->ListLiteral().list;
  const double start = NumberOf(bounds[0]);
  const double end = NumberOf(bounds[1]);
  const Value number =
      DoCast(ref->get().value, ref->get().dtype, "float").first;
  // std::get throws on any other alternative, so this depends on the "float" cast yielding a
  // double.
  const double v = std::get<double>(number);
  // NaN fails both comparisons, so it is never in range.
  if (!(start <= v && v <= end)) return nullptr;
  // Looked at only after the range test, so an unsupported new_value raises its error only when a
  // value falls in range.
  std::optional<Varb> value = ScalarLiteral(call.param[2].get());
  if (!value) {
    BuiltinLog().Debugf("unknown group elements: {}", KindName(call.param[2]));
    return CallError(task, call, "unsupported group type");
  }
  WriteGroupValue(task, call, *std::move(value));
  return nullptr;
}

// The range and new_value are not checked here; GroupIn does nothing when either has a form it
// cannot use.
PlErrorPtr GroupInChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 3 && call.param.size() != 4) {
    return CallError(task, call,
                     fmt::format("func {} expected 3 or 4 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  if (call.param.size() == 4) {
    if (!KindIn(call.param[3], {NodeType::kIdentifier, NodeType::kStringLiteral,
                                NodeType::kAttrExpr})) {
      return ArgError(task, call.param[3],
                      "param new-key expect AttrExpr, StringLiteral or "
                      "Identifier, got " +
                          KindName(call.param[3]));
    }
  }
  return nullptr;
}

PlErrorPtr GroupIn(Task& task, const CallExpr& call) {
  base::Result<KeyRef> ref = task.GetKey(CheckedKeyName(call.param[0]));
  if (!ref.ok()) return nullptr;
  // A copy: the range's expressions may assign the variable anew.
  const Varb v = ref->get();
  ListRef candidates;
  const NodePtr& range = call.param[1];
  // The range is either a variable that holds a list or a list literal, whose elements are
  // evaluated anew on each run.
  if (KindOf(range) == NodeType::kIdentifier) {
    base::Result<KeyRef> set = task.GetKey(range->Identifier().name);
    if (set.ok() && set->get().dtype == DType::kList) {
      if (const auto* l = std::get_if<ListRef>(&set->get().value)) {
        // Takes a shared reference, which keeps the list alive during the search without copying
        // it.
        candidates = *l;
      }
    }
  } else if (KindOf(range) == NodeType::kListLiteral) {
    Eval e =
        pelidra::engine::runtime::RunListInitExpr(task, range->ListLiteral());
    if (!e.err) {
      if (const auto* l = std::get_if<ListRef>(&e.value)) candidates = *l;
    }
  }
  // An absent variable, a value that is not a list, a failed evaluation and any other kind of node
  // all end here, with nothing written.
  if (candidates == nullptr) return nullptr;
  bool found = false;
  for (const Value& c : *candidates) {
    // List elements are bare values with no kind beside them, so the kind is derived here for
    // SameValue.
    const auto [cv, ck] = pelidra::ast::DectDataType(c);
    if (SameValue(v.value, v.dtype, cv, ck)) {
      found = true;
      break;
    }
  }
  if (!found) return nullptr;
  std::optional<Varb> value = ScalarLiteral(call.param[2].get());
  // A new_value that is no literal is skipped silently, whereas Group reports an error for it.
  if (value) WriteGroupValue(task, call, *std::move(value));
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
