// gjson(), json_all(), load_json() and valid_json(); see json_funcs.h.

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/json/text.h"
#include "src/base/strings.h"
#include "src/base/utf8.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/json_funcs.h"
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

constexpr std::string_view kGJSONArgs[] = {"input", "json_path", "key_name"};
constexpr std::string_view kJSONAllArgs[] = {"input", "include_keys",
                                             "key_patterns"};

// ---- gjson()

// Evaluates an argument that must give a str.
PlErrorPtr EvalString(Task& task, const NodePtr& node, std::string* out) {
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  if (e.dtype != DType::kStr) {
    return ArgError(task, node, "param data type expect string");
  }
  *out = std::move(std::get<std::string>(e.value));
  return nullptr;
}

// ---- json_all()

using RE2Ref = std::shared_ptr<const re2::RE2>;

// One of json_all()'s two filter lists.
struct FilterList {
  // Settled when the script was compiled: absent, nil or a list literal.
  bool is_static = true;
  // A list was given (an empty one too).
  bool provided = false;
  std::set<std::string, std::less<>> keys;
  std::vector<RE2Ref> patterns;
};

struct CompiledJSONAllCall {
  std::string src_key;
  FilterList include;
  FilterList patterns;
};

base::Result<RE2Ref> CompileWildcard(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(WildcardToRegexp(pattern), opts);
  if (!re->ok()) return base::Error::New(re->error());
  return RE2Ref(std::move(re));
}

// Fills `list` from the texts of a filter argument: the set for include
// keys, the compiled patterns for key patterns.
base::Error FillFilter(const std::vector<std::string>& texts, bool patterns,
                       FilterList* list) {
  list->provided = true;
  for (const std::string& t : texts) {
    if (!patterns) {
      list->keys.insert(t);
      continue;
    }
    base::Result<RE2Ref> re = CompileWildcard(t);
    if (!re.ok()) return re.error();
    list->patterns.push_back(std::move(*re));
  }
  return base::Error();
}

// The check-time reading of a filter argument.
PlErrorPtr StaticFilter(Task& task, std::string_view name, const NodePtr& node,
                        bool patterns, FilterList* list) {
  switch (KindOf(node.get())) {
    case NodeType::kInvalid:  // absent
    case NodeType::kNilLiteral:
      return nullptr;
    case NodeType::kIdentifier:
    case NodeType::kAttrExpr:
    case NodeType::kCallExpr:
      list->is_static = false;
      return nullptr;
    case NodeType::kListLiteral: {
      std::vector<std::string> texts;
      for (const NodePtr& e : node->ListLiteral().list) {
        if (KindOf(e.get()) != NodeType::kStringLiteral) {
          return ArgError(task, node,
                          fmt::format("param {} element expect "
                                      "StringLiteral, got {}",
                                      name, KindName(e.get())));
        }
        texts.push_back(e->StringLiteral().val);
      }
      if (base::Error err = FillFilter(texts, patterns, list)) {
        return ArgError(task, node, err.message());
      }
      return nullptr;
    }
    default:
      return ArgError(task, node,
                      fmt::format("param {} expect ListLiteral, got {}", name,
                                  KindName(node.get())));
  }
}

// The run-time reading of a filter argument that was not settled.
PlErrorPtr RuntimeFilter(Task& task, std::string_view name, const NodePtr& node,
                         bool patterns, FilterList* list) {
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  if (e.dtype == DType::kNil) return nullptr;
  if (e.dtype != DType::kList) {
    return ArgError(task, node, fmt::format("param {} expect list", name));
  }
  std::vector<std::string> texts;
  for (const Value& v : *std::get<pelidra::ast::ListRef>(e.value)) {
    const std::string* s = std::get_if<std::string>(&v);
    if (s == nullptr) {
      return ArgError(task, node,
                      fmt::format("param {} element expect string", name));
    }
    texts.push_back(*s);
  }
  if (base::Error err = FillFilter(texts, patterns, list)) {
    return ArgError(task, node, err.message());
  }
  return nullptr;
}

bool KeyPasses(std::string_view key, const FilterList& include,
               const FilterList& patterns) {
  if (include.keys.find(key) != include.keys.end()) return true;
  const re2::StringPiece text(key.data(), key.size());
  for (const RE2Ref& re : patterns.patterns) {
    if (re2::RE2::FullMatch(text, *re)) return true;
  }
  return false;
}

// Writes a top-level member when its key passes and its value is a scalar
// other than null.
void AddMember(Task& task, std::string_view key, const RawValue& v,
               const FilterList& include, const FilterList& patterns) {
  if (key.empty() || !KeyPasses(key, include, patterns)) return;
  if (v.kind != TextKind::kTrue && v.kind != TextKind::kFalse &&
      v.kind != TextKind::kNumber && v.kind != TextKind::kString) {
    return;
  }
  Value value;
  DType kind;
  (void)JsonToValue(v, /*decode=*/false, &value, &kind);
  AddKey2PtWithVal(task.InData(), key, std::move(value), kind, KeyKind::kField);
}

const CompiledJSONAllCall* JSONAllData(const CallExpr& call) {
  const auto* data = std::any_cast<std::shared_ptr<const CompiledJSONAllCall>>(
      &call.private_data);
  return data == nullptr ? nullptr : data->get();
}

}  // namespace

std::string WildcardToRegexp(std::string_view pattern) {
  std::string out = "^";
  std::string ch;
  while (!pattern.empty()) {
    const base::DecodedRune d = base::DecodeRune(pattern);
    pattern.remove_prefix(d.width);
    if (d.rune == '*') {
      out += "[^\\n]*";
    } else if (d.rune == '?') {
      out += "[^\\n]";
    } else {
      ch.clear();
      base::AppendRune(&ch, d.rune);
      out += re2::RE2::QuoteMeta(ch);
    }
  }
  out += "$";
  return out;
}

PlErrorPtr GJSONChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kGJSONArgs, /*required=*/2)) {
    return err;
  }
  const std::vector<NodePtr>& args = call.param_normalized;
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

PlErrorPtr GJSON(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& args = call.param_normalized;
  if (args.size() < 3) return nullptr;
  std::string path;
  if (PlErrorPtr err = EvalString(task, args[1], &path)) return err;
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
  const RawValue v = json::Query(*text, path);
  Value value;
  DType kind;
  switch (v.kind) {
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

PlErrorPtr JSONAll(Task& task, const CallExpr& call) {
  const CompiledJSONAllCall* data = JSONAllData(call);
  if (data == nullptr || call.param_normalized.size() < 3) return nullptr;
  // Lists that were not settled at compile time are read into these.
  FilterList include_rt, patterns_rt;
  const FilterList* include = &data->include;
  const FilterList* patterns = &data->patterns;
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
  if (!include->provided && !patterns->provided) return nullptr;

  base::Result<std::string> text = task.GetKeyConv2Str(data->src_key);
  if (!text.ok()) {
    LogDebug(text.error().message());
    return nullptr;
  }
  if (!json::ValidText(*text)) {
    LogDebug("invalid json");
    return nullptr;
  }
  const RawValue top = json::ValidatedValue(*text);
  if (top.kind == TextKind::kObject) {
    std::string key;
    json::ForEachMember(top, [&](std::string_view raw_key, const RawValue& v) {
      key.clear();
      json::AppendUnescaped(&key, raw_key);
      AddMember(task, key, v, *include, *patterns);
      return true;
    });
  } else if (top.kind == TextKind::kArray) {
    size_t i = 0;
    json::ForEachElement(top, [&](const RawValue& v) {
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
    if (JsonToValue(v, /*decode=*/container, &value, &kind)) {
      value = Value();
      kind = DType::kNil;
    }
  }
  (void)task.Regs().ReturnAppend(std::move(value), kind);
  return nullptr;
}

PlErrorPtr ValidJSONChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expects 1 arg", call.name));
  }
  return nullptr;
}

PlErrorPtr ValidJSON(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  Eval e = RunStmt(task, call.param[0]);
  if (e.err) return e.err;
  const bool valid =
      e.dtype == DType::kStr && json::ValidText(std::get<std::string>(e.value));
  (void)task.Regs().ReturnAppend(Value(valid), DType::kBool);
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
