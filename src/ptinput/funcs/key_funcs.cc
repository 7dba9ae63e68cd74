/*
 * Implements script built-ins that read and change the point being processed. They come in pairs:
 * a check half validates the call node and a run half then indexes the arguments without testing
 * them again, so a check must have passed before its run half is called. Run halves that need a
 * current value go through LookUp or Task::GetKey, where a variable hides a point key, while
 * writes and deletions go to the point in task.InData(). Returning nullptr lets the script
 * continue, even when nothing was changed.
 */
#include "src/ptinput/funcs/key_funcs.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/pelidra/ast/conv.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/literal.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::KeyRef;
using pelidra::engine::runtime::RunStmt;

// A variable of that name, else the point key (converted read), else a
// debug line with the lookup's message ("key not found") and nothing.
std::optional<Varb> LookUp(Task& task, std::string_view name) {
  base::Result<KeyRef> ref = task.GetKey(name);
  if (!ref.ok()) {
    LogDebug(ref.error().message());
    return std::nullopt;
  }
  return ref->get();
}

// Stored lists and maps are JSON text in a field: the point model keeps
// only flat arrays and maps, and a script that adds a key wants what it
// wrote back in one piece. A value that has no JSON text (NaN inside) is
// passed on for the point model to judge.
void NormalizeAddKeyValue(Varb& v) {
  // Only lists and maps are rewritten, so scalars and nil keep their kind. The value and its dtype
  // are replaced together because the point write takes both.
  if (v.dtype != DType::kList && v.dtype != DType::kMap) return;
  base::Result<std::string> text = Conv2String(v.value, v.dtype);
  if (!text.ok()) return;
  v.value = *std::move(text);
  v.dtype = DType::kStr;
}

// The spellings CastChecking accepts, compared byte for byte, so "INT" is refused. Cast hands the
// accepted text to DoCast, which has to know each name listed here.
constexpr std::string_view kCastTypes[] = {"int", "str", "bool", "float",
                                           "string"};

}  // namespace

// Only the key is checked here. A second argument may be any expression, since AddKey evaluates it
// when the script runs.
PlErrorPtr AddkeyChecking(Task& task, CallExpr& call) {
  if (call.param.empty() || call.param.size() > 2) {
    return CallError(task, call,
                     fmt::format("func {} expected 1 or 2 args", call.name));
  }
  return CheckKeyRef(task, call.param[0]);
}

// With one argument the name's current value is written back to the point, which is how a variable
// becomes a field; an absent name writes nothing and is no error. With two arguments the second is
// evaluated and no lookup takes place.
PlErrorPtr AddKey(Task& task, const CallExpr& call) {
  const std::string key = CheckedKeyName(call.param[0]);
  Varb value;
  if (call.param.size() == 1) {
    std::optional<Varb> found = LookUp(task, key);
    if (!found) return nullptr;
    value = *std::move(found);
  } else {
    Eval e = RunStmt(task, call.param[1]);
    if (e.err) {
      // Adds this call's position behind the failure's own, so the message shows both where
      // evaluation failed and which call asked for it.
      e.err->ChainAppend(task.Name(), call.name_pos);
      return e.err;
    }
    value = Varb{std::move(e.value), e.dtype};
  }
  // Runs after both branches, so a list held in a variable and one written in the call are stored
  // alike: [1, 2] becomes the text [1,2].
  NormalizeAddKeyValue(value);
  AddKey2PtWithVal(task.InData(), key, std::move(value.value), value.dtype,
                   KeyKind::kField);
  return nullptr;
}

PlErrorPtr DropkeyChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expected 1 args", call.name));
  }
  return CheckKeyRef(task, call.param[0]);
}

PlErrorPtr Dropkey(Task& task, const CallExpr& call) {
  // The deletion acts on the point alone; a script variable of the same name keeps its value.
  DeletePtKey(task.InData(), CheckedKeyName(call.param[0]));
  return nullptr;
}

// The new name comes first and may be a string literal. The old name must be an identifier or an
// attribute path.
PlErrorPtr RenameChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expected 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  if (!KindIn(call.param[1], {NodeType::kIdentifier, NodeType::kAttrExpr})) {
    return ArgError(task, call.param[1],
                    fmt::format("param key expect Identifier or AttrExpr, "
                                "got `{}'",
                                KindName(call.param[1])));
  }
  return nullptr;
}

PlErrorPtr Rename(Task& task, const CallExpr& call) {
  // A point without the old key, or no point at all, is nothing to rename.
  (void)RenamePtKey(task.InData(), CheckedKeyName(call.param[0]),
                    CheckedKeyName(call.param[1]));
  return nullptr;
}

// The value is limited to names and string literals, narrower than for add_key: set_tag(k, 3.5) is
// refused, but a variable holding 3.5 is accepted.
PlErrorPtr SetTagChecking(Task& task, CallExpr& call) {
  if (call.param.empty() || call.param.size() > 2) {
    return CallError(task, call,
                     fmt::format("func `{}' expected 1 or 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  if (call.param.size() == 2 &&
      !KindIn(call.param[1], {NodeType::kIdentifier, NodeType::kStringLiteral,
                              NodeType::kAttrExpr})) {
    return ArgError(task, call.param[1],
                    fmt::format("param type expect StringLiteral, got `{}'",
                                KindName(call.param[1])));
  }
  return nullptr;
}

// The value comes from the second argument, else from the name's current value, else it is the
// empty text.
PlErrorPtr SetTag(Task& task, const CallExpr& call) {
  const std::string key = CheckedKeyName(call.param[0]);
  Varb value;
  if (call.param.size() == 2) {
    Eval e = RunStmt(task, call.param[1]);
    if (e.err) return e.err;
    value = Varb{std::move(e.value), e.dtype};
  } else if (std::optional<Varb> found = LookUp(task, key)) {
    value = *std::move(found);
  } else {
    // An absent name still writes the tag, with empty text, whereas AddKey would leave the point
    // as it is.
    value = Varb{Value(std::string()), DType::kStr};
  }
  AddKey2PtWithVal(task.InData(), key, std::move(value.value), value.dtype,
                   KeyKind::kTag);
  return nullptr;
}

PlErrorPtr SetMeasurementChecking(Task& task, CallExpr& call) {
  if (call.param.empty() || call.param.size() > 2) {
    return CallError(task, call,
                     fmt::format("func `{}' expected 1 or 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  if (call.param.size() == 2 &&
      KindOf(call.param[1]) != NodeType::kBoolLiteral) {
    return ArgError(task, call.param[1],
                    fmt::format("param type expect BoolLiteral, got `{}'",
                                KindName(call.param[1])));
  }
  return nullptr;
}

// The first argument serves twice: evaluated, it gives the measurement name, and as a key
// reference it tells which key to delete. Evaluation has to come first, because the deletion may
// remove the value being read.
PlErrorPtr SetMeasurement(Task& task, const CallExpr& call) {
  const NodePtr& name = call.param[0];
  Eval e = RunStmt(task, name);
  // A failing name ends the call quietly and also skips the deletion below.
  if (e.err) return nullptr;
  // A value that is not text leaves the measurement name as it was, but the deletion below can
  // still happen.
  if (e.dtype == DType::kStr) {
    if (auto* s = std::get_if<std::string>(&e.value)) {
      (void)SetPtName(task.InData(), std::move(*s));
    }
  }
  // Only a name written as a key, not a literal text, says which key held
  // the measurement.
  if (call.param.size() == 2 && call.param[1]->BoolLiteral().val &&
      KindIn(name, {NodeType::kIdentifier, NodeType::kAttrExpr})) {
    DeletePtKey(task.InData(), CheckedKeyName(name));
  }
  return nullptr;
}

PlErrorPtr GetkeyChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expected 1 args", call.name));
  }
  return CheckKeyRef(task, call.param[0]);
}

// Reads through GetPtKey rather than Task::GetKey, which would let a variable answer.
PlErrorPtr Getkey(Task& task, const CallExpr& call) {
  Value value;
  DType kind = DType::kNil;
  if (!GetPtKey(task.InData(), CheckedKeyName(call.param[0]), &value, &kind)
           .ok()) {
    // Both outputs are reset on failure, so the call still returns one value, nil, and an
    // expression such as put(r, get_key(k)) has something to use.
    value = Value();
    kind = DType::kNil;
  }
  (void)task.Regs().ReturnAppend(std::move(value), kind);
  return nullptr;
}

PlErrorPtr NullIfChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expected 2 args", call.name));
  }
  return CheckKeyRef(task, call.param[0]);
}

// The comparison and the deletion can look at different things: the value is resolved with
// variables first, but the key is removed from the point. With k = 2 in the script and 1 in the
// point, nullif(k, 2) deletes the point key.
PlErrorPtr NullIf(Task& task, const CallExpr& call) {
  const std::string key = CheckedKeyName(call.param[0]);
  base::Result<KeyRef> ref = task.GetKey(key);
  if (!ref.ok()) return nullptr;
  // Only literals are compared; anything else stands for nil.
  Varb cmp{Value(), DType::kNil};
  if (std::optional<Varb> lit = ScalarLiteral(call.param[1].get())) {
    cmp = *std::move(lit);
  }
  // Kinds take part in the comparison, so a float 1.0 does not equal the int literal 1.
  if (SameValue(ref->get().value, ref->get().dtype, cmp.value, cmp.dtype)) {
    DeletePtKey(task.InData(), key);
  }
  return nullptr;
}

PlErrorPtr CastChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func `{}' expected 2 args", call.name));
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param[0])) return err;
  const NodePtr& type = call.param[1];
  if (KindOf(type) != NodeType::kStringLiteral) {
    return ArgError(task, type,
                    fmt::format("param type expect StringLiteral, got `{}'",
                                KindName(type)));
  }
  const std::string& name = type->StringLiteral().val;
  for (std::string_view t : kCastTypes) {
    if (name == t) return nullptr;
  }
  return ArgError(task, type, "unsupported data type: " + name);
}

// The value may come from a variable, yet the result is written to the point. An absent name
// changes nothing.
PlErrorPtr Cast(Task& task, const CallExpr& call) {
  const std::string key = CheckedKeyName(call.param[0]);
  std::optional<Varb> found = LookUp(task, key);
  if (!found) return nullptr;
  auto [value, kind] =
      DoCast(found->value, found->dtype, call.param[1]->StringLiteral().val);
  AddKey2PtWithVal(task.InData(), key, std::move(value), kind, KeyKind::kField);
  return nullptr;
}

PlErrorPtr PtNameChecking(Task& task, CallExpr& call) {
  if (call.param.size() > 1) {
    return CallError(
        task, call,
        fmt::format("func `{}' can have at most one parameter", call.name));
  }
  return nullptr;
}

// Evaluation errors and values that are not text are ignored. The name is read again after the
// attempt to set it, so the result is the new name on success and the current one otherwise.
PlErrorPtr PtName(Task& task, const CallExpr& call) {
  if (call.param.size() == 1) {
    Eval e = RunStmt(task, call.param[0]);
    if (!e.err && e.dtype == DType::kStr) {
      if (auto* s = std::get_if<std::string>(&e.value)) {
        (void)SetPtName(task.InData(), std::move(*s));
      }
    }
  }
  (void)task.Regs().ReturnAppend(Value(GetPtName(task.InData())), DType::kStr);
  return nullptr;
}

// Positional arguments are refused before normalizing, so the error points at the argument itself.
// Zero required arguments makes a bare setopt() valid.
PlErrorPtr SetoptChecking(Task& task, CallExpr& call) {
  for (const NodePtr& arg : call.param) {
    if (KindOf(arg) != NodeType::kAssignmentExpr) {
      return ArgError(task, arg, "must be a named parameter");
    }
  }
  static constexpr std::string_view kNames[] = {"status_mapping"};
  return NormalizeFuncArgsDeprecated(task, call, kNames, /*required=*/0);
}

PlErrorPtr Setopt(Task& task, const CallExpr& call) {
  // The slot is null when the option was left out; the mapping then keeps its setting.
  if (call.param_normalized.empty() || call.param_normalized[0] == nullptr) {
    return nullptr;
  }
  Eval e = RunStmt(task, call.param_normalized[0]);
  if (e.err) return e.err;
  if (e.dtype != DType::kBool) return nullptr;
  const bool* on = std::get_if<bool>(&e.value);
  base::Result<PlInputPt*> pt = GetPoint(task.InData());
  if (on != nullptr && pt.ok()) (*pt)->SetStatusMapping(*on);
  return nullptr;
}

PlErrorPtr DropChecking(Task&, CallExpr&) { return nullptr; }

// Sets a mark and returns normally, so statements after drop() still run. A failure to mark is
// only logged.
PlErrorPtr Drop(Task& task, const CallExpr&) {
  if (base::Error err = MarkPtDrop(task.InData()); !err.ok())
    LogDebug(err.message());
  return nullptr;
}

// Arguments are accepted without being looked at, and the run half ignores them.
PlErrorPtr DropOriginDataChecking(Task&, CallExpr&) { return nullptr; }

PlErrorPtr DropOriginData(Task& task, const CallExpr&) {
  DeletePtKey(task.InData(), "message");
  return nullptr;
}

PlErrorPtr ExitChecking(Task&, CallExpr&) { return nullptr; }

// Only sets a flag on the task and reports no error, so an early end counts as a successful run.
PlErrorPtr Exit(Task& task, const CallExpr&) {
  task.SetExit();
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
