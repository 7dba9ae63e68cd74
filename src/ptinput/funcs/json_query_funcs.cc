// gjson(), json_all(), load_json() and valid_json(); see json_funcs.h.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/json/text.h"
#include "src/base/strings.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/json_funcs.h"
#include "src/ptinput/funcs/key_filter.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

namespace json = base::json;
using json::RawValue;
using json::TextKind;
using pelidra::ast::CallExpr;
using pelidra::ast::Node;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::RunStmt;

// The order fixes the positions in `param_normalized`: the code below reads input at 0, json_path
// at 1 and key_name at 2, so a name can't be moved without changing those indexes.
constexpr std::string_view kGJSONArgs[] = {"input", "json_path", "key_name"};
constexpr std::string_view kJSONAllArgs[] = {"input", "include_keys",
                                             "key_patterns"};

// ---- gjson()

// Evaluates an argument that must give a str.
PlErrorPtr EvalString(Task& task, const NodePtr& node, std::string* out) {
  // The argument is evaluated anew in each run, since a variable may hold another value next time.
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  // Nothing is converted: a number given as path or key name is an argument error that stops the
  // script.
  if (e.dtype != DType::kStr) {
    return ArgError(task, node, "param data type expect string");
  }
  *out = std::move(std::get<std::string>(e.value));
  return nullptr;
}

// ---- json_all()

struct CompiledJSONAllCall {
  // Settled by the check half, so a run has no need to derive the name from the argument node
  // again.
  std::string src_key;
  // Holds the keys of a literal list. When its `is_static` is false the contents are not used, and
  // JSONAll() reads the argument itself at run time.
  KeyFilter include;
  KeyFilter patterns;
};

// The check-time reading of a filter argument.
PlErrorPtr StaticFilter(Task& task, std::string_view name, const NodePtr& node,
                        bool patterns, KeyFilter* list) {
  // Decides by node kind alone what can be settled now. A literal list is compiled once; an
  // expression whose value is still unknown is marked for the run; other kinds are refused.
  switch (KindOf(node.get())) {
    // An absent argument and a literal nil both leave `list` untouched, which JSONAll() treats as
    // no filter.
    case NodeType::kInvalid:  // absent
    case NodeType::kNilLiteral:
      return nullptr;
    case NodeType::kIdentifier:
    case NodeType::kAttrExpr:
    case NodeType::kCallExpr:
      list->is_static = false;
      return nullptr;
    case NodeType::kListLiteral:
      return FilterFromLiteral(task, name, node, patterns, list);
    default:
      return ArgError(task, node,
                      fmt::format("param {} expect ListLiteral, got {}", name,
                                  KindName(node.get())));
  }
}

// The run-time reading of a filter argument that was not settled.
PlErrorPtr RuntimeFilter(Task& task, std::string_view name, const NodePtr& node,
                         bool patterns, KeyFilter* list) {
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  // A variable holding nil counts as an absent filter, just like a literal nil in the check half.
  if (e.dtype == DType::kNil) return nullptr;
  if (e.dtype != DType::kList) {
    return ArgError(task, node, fmt::format("param {} expect list", name));
  }
  return FilterFromList(task, name, *std::get<pelidra::ast::ListRef>(e.value),
                        node, patterns, list);
}

// Writes a top-level member when its key passes and its value is a scalar
// other than null.
void AddMember(Task& task, std::string_view key, const RawValue& v,
               const KeyFilter& include, const KeyFilter& patterns) {
  // A member with an empty key is dropped whatever the filters say, so the pattern * does not
  // write it either.
  if (key.empty() || !KeyPasses(key, include, patterns)) return;
  if (v.kind != TextKind::kTrue && v.kind != TextKind::kFalse &&
      v.kind != TextKind::kNumber && v.kind != TextKind::kString) {
    return;
  }
  // With decode off a number such as 1e400 becomes an infinity instead of an error, which is why
  // the result of the conversion can be ignored.
  Value value;
  DType kind;
  (void)JsonToValue(v, /*decode=*/false, &value, &kind);
  AddKey2PtWithVal(task.InData(), key, std::move(value), kind, KeyKind::kField);
}

const CompiledJSONAllCall* JSONAllData(const CallExpr& call) {
  // The pointer form of any_cast gives null instead of throwing when nothing, or something of
  // another type, is stored. The type named here must match exactly what JSONAllChecking() stores,
  // const included.
  const auto* data = std::any_cast<std::shared_ptr<const CompiledJSONAllCall>>(
      &call.private_data);
  return data == nullptr ? nullptr : data->get();
}

}  // namespace

// Fills `param_normalized`, on which GJSON() depends, and tests the kinds of the argument nodes.
// Whether a variable really holds a string is left to the run.
PlErrorPtr GJSONChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kGJSONArgs, /*required=*/2)) {
    return err;
  }
  const std::vector<NodePtr>& args = call.param_normalized;
  // The name itself is not kept, but the check must stay: GJSON() derives it again from the same
  // node and uses the result without testing it.
  base::Result<std::string> src = GetKeyName(args[0]);
  if (!src.ok()) return ArgError(task, args[0], src.error().message());
  const NodeType path = KindOf(args[1].get());
  if (path != NodeType::kIdentifier && path != NodeType::kStringLiteral) {
    return ArgError(task, args[1],
                    "expect AttrExpr, IndexExpr or Identifier, got " +
                        KindName(args[1].get()));
  }
  if (args[2]) {
    const NodeType k = KindOf(args[2].get());
    if (k != NodeType::kIdentifier && k != NodeType::kStringLiteral) {
      return ArgError(
          task, args[2],
          "expect AttrExpr or Identifier, got " + KindName(args[2].get()));
    }
  }
  return nullptr;
}

// Evaluates path and target name first and reads the source after that, so a wrong argument stops
// the script even when the source key is missing, which by itself gives just a debug line.
PlErrorPtr GJSON(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& args = call.param_normalized;
  if (args.size() < 3) return nullptr;
  std::string path;
  if (PlErrorPtr err = EvalString(task, args[1], &path)) return err;
  // Without key_name the path text becomes the key: gjson(_, "info") writes `info`.
  std::string target = path;
  if (args[2]) {
    if (PlErrorPtr err = EvalString(task, args[2], &target)) return err;
  }
  base::Result<std::string> src = GetKeyName(args[0]);
  base::Result<std::string> text = task.GetKeyConv2Str(*src);
  if (!text.ok()) {
    LogDebug(text.error().message());
    return nullptr;
  }
  // The text is not validated first, so a value can be found in a document that is broken further
  // on.
  const RawValue v = json::Query(*text, path);
  Value value;
  DType kind;
  switch (v.kind) {
    // A path that finds nothing and a null both end quietly: no key is written and nothing is
    // logged.
    case TextKind::kNone:
    case TextKind::kNull:
      return nullptr;
    case TextKind::kObject:
    case TextKind::kArray:
      // Objects and arrays as they stand in the text.
      value = Value(std::string(v.raw));
      kind = DType::kStr;
      break;
    default:
      (void)JsonToValue(v, /*decode=*/false, &value, &kind);
      break;
  }
  AddKey2PtWithVal(task.InData(), target, std::move(value), kind,
                   KeyKind::kField);
  return nullptr;
}

PlErrorPtr JSONAllChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err = NormalizeFuncArgsDeprecated(task, call, kJSONAllArgs,
                                                   /*required=*/1)) {
    return err;
  }
  const std::vector<NodePtr>& args = call.param_normalized;
  // Filled through a pointer to non-const, then stored below as a pointer to const, so runs that
  // share it can't change it.
  auto data = std::make_shared<CompiledJSONAllCall>();
  base::Result<std::string> src = GetKeyName(args[0]);
  if (!src.ok()) return ArgError(task, args[0], src.error().message());
  data->src_key = std::move(*src);
  if (PlErrorPtr err = StaticFilter(task, "include_keys", args[1],
                                    /*patterns=*/false, &data->include)) {
    return err;
  }
  if (PlErrorPtr err = StaticFilter(task, "key_patterns", args[2],
                                    /*patterns=*/true, &data->patterns)) {
    return err;
  }
  call.private_data =
      std::shared_ptr<const CompiledJSONAllCall>(std::move(data));
  return nullptr;
}

// Picks the filters, then reads and validates the source, then walks the top level once. A later
// member of the same name overwrites an earlier one, since members are written as they are met.
PlErrorPtr JSONAll(Task& task, const CallExpr& call) {
  const CompiledJSONAllCall* data = JSONAllData(call);
  if (data == nullptr || call.param_normalized.size() < 3) return nullptr;
  // Lists that were not settled at compile time are read into these.
  KeyFilter include_rt, patterns_rt;
  // Both pointers start at the shared compiled filters. One that was not settled is turned to a
  // local filter, so the shared data is not written during a run.
  const KeyFilter* include = &data->include;
  const KeyFilter* patterns = &data->patterns;
  if (!include->is_static) {
    if (PlErrorPtr err =
            RuntimeFilter(task, "include_keys", call.param_normalized[1],
                          /*patterns=*/false, &include_rt)) {
      return err;
    }
    include = &include_rt;
  }
  if (!patterns->is_static) {
    if (PlErrorPtr err =
            RuntimeFilter(task, "key_patterns", call.param_normalized[2],
                          /*patterns=*/true, &patterns_rt)) {
      return err;
    }
    patterns = &patterns_rt;
  }
  // Without a filter the source is not even read, and bad text goes unlogged. An empty list counts
  // as provided and passes this point.
  if (!include->provided && !patterns->provided) return nullptr;

  base::Result<std::string> text = task.GetKeyConv2Str(data->src_key);
  if (!text.ok()) {
    LogDebug(text.error().message());
    return nullptr;
  }
  // Must come before ValidatedValue(), and before the conversion of members, which relies on
  // validated text.
  if (!json::ValidText(*text)) {
    LogDebug("invalid json");
    return nullptr;
  }
  const RawValue top = json::ValidatedValue(*text);
  // A scalar at the top has no members, so it matches neither branch and nothing is written.
  if (top.kind == TextKind::kObject) {
    std::string key;
    json::ForEachMember(top, [&](std::string_view raw_key, const RawValue& v) {
      // One buffer serves all members and the next call appends to it, so it has to be emptied
      // first. Filters see the unescaped key.
      key.clear();
      json::AppendUnescaped(&key, raw_key);
      AddMember(task, key, v, *include, *patterns);
      return true;
    });
  } else if (top.kind == TextKind::kArray) {
    size_t i = 0;
    json::ForEachElement(top, [&](const RawValue& v) {
      // The position counts skipped elements too: [1, {}, "a"] can yield [0] and [2], but not [1].
      AddMember(task, fmt::format("[{}]", i++), v, *include, *patterns);
      return true;
    });
  }
  return nullptr;
}

PlErrorPtr LoadJSONChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expects 1 arg", call.name));
  }
  return nullptr;
}

// Returns one value to the script in either case: the decoded value, or nil when the text is
// blank, invalid or fails to decode.
PlErrorPtr LoadJSON(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  std::string raw;
  if (PlErrorPtr err = EvalString(task, call.param[0], &raw)) return err;
  const std::string_view text = base::TrimSpace(raw);
  Value value;
  DType kind = DType::kNil;
  if (!text.empty() && json::ValidText(text)) {
    const RawValue v = json::ValidatedValue(text);
    // Scalars are read as they stand; objects and arrays are decoded as a
    // whole document is, and a document that does not decode gives nil.
    const bool container =
        v.kind == TextKind::kObject || v.kind == TextKind::kArray;
    // On failure both value and kind are reset, so a partly built object can't reach the script.
    // For the object {"a": 1e400} this gives nil, whereas the bare text 1e400 gives an infinity.
    if (!JsonToValue(v, /*decode=*/container, &value, &kind).ok()) {
      value = Value();
      kind = DType::kNil;
    }
  }
  (void)task.Regs().ReturnAppend(std::move(value), kind);
  return nullptr;
}

PlErrorPtr ValidJSONChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    // The name comes from the call, so the alias reports the spelling that the script used.
    return CallError(task, call,
                     fmt::format("func {} expects 1 arg", call.name));
  }
  return nullptr;
}

PlErrorPtr ValidJSON(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  Eval e = RunStmt(task, call.param[0]);
  if (e.err) return e.err;
  // The kind is tested first, since std::get would throw on a value that holds no string.
  // Surrounding spaces need no trimming here.
  const bool valid =
      e.dtype == DType::kStr && json::ValidText(std::get<std::string>(e.value));
  (void)task.Regs().ReturnAppend(Value(valid), DType::kBool);
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
