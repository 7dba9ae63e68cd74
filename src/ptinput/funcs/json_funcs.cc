/*
 * Extracts one value from a JSON text held under a point's key and stores it as a field.
 * JSONChecking has to run first: it validates the arguments and leaves a CompiledJSONCall in the
 * call's private_data, which JSON reads on each run. Without deletion, QueryRoad walks the text
 * and converts only the selected value. With deletion, DecodeRoad converts the whole document,
 * erases the member and encodes the rest again. Both convert through JsonToValue, with a different
 * `decode` flag. When a road fails, JSON logs the error at debug level and leaves the point
 * unwritten.
 */
#include "src/ptinput/funcs/json_funcs.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/strings.h"
#include "src/pelidra/ast/conv.h"
#include "src/pelidra/ast/value.h"
#include "src/ptinput/funcs/funcs_log.h"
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

// The order fixes the slots of param_normalized, which JSONChecking and JSON read by number:
// moving a name here means changing those indexes. The first two are the required ones.
constexpr std::string_view kJSONArgs[] = {"input", "json_path", "newkey",
                                          "trim_space", "delete_after_extract"};

// The path precompiled into member names; `ok` false when the path has a
// step that is not a plain name (an index, or a name made only of digits),
// and the run walks its syntax tree instead.
struct CompiledGJSONPath {
  // Outermost name first: a.b.c gives "a", "b", "c". To be read only while `ok` is true.
  std::vector<std::string> parts;
  bool ok = true;
};

// Filled once by JSONChecking and then shared as const, so runs can only read it. The initial
// values are what applies when the call leaves the two flags out.
struct CompiledJSONCall {
  std::string src_key;
  std::string target_key;
  bool trim_space = true;
  bool delete_after_extract = false;
  CompiledGJSONPath path;
};

// False for an empty string, which therefore still counts as a plain name.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Visits obj before attr, so the names are appended in the order in which the document is
// descended. Once a step has cleared `ok`, the remaining calls return at once.
void CompilePathParts(const Node* node, CompiledGJSONPath* out) {
  if (!out->ok) return;
  switch (KindOf(node)) {
    case NodeType::kIdentifier:
    case NodeType::kStringLiteral: {
      std::string name = KindOf(node) == NodeType::kIdentifier
                             ? node->Identifier().name
                             : node->StringLiteral().val;
      if (AllDigits(name)) {
        out->ok = false;
      } else {
        out->parts.push_back(std::move(name));
      }
      return;
    }
    case NodeType::kAttrExpr:
      if (node->AttrExpr().obj)
        CompilePathParts(node->AttrExpr().obj.get(), out);
      if (node->AttrExpr().attr) {
        CompilePathParts(node->AttrExpr().attr.get(), out);
      }
      return;
    // An index cannot be expressed in `parts`, so one such step, as in a[0].b, sends the entire
    // path to WalkText and not just the part from the index on.
    default:
      out->ok = false;
      return;
  }
}

// Whether the path's last step is an index; an error for a last step that
// is neither a name, an index nor a chain.
base::Result<bool> LastIsIndex(const Node* node) {
  // Only attr is followed, since obj is never the last step: a[0].b gives false, while a chain
  // whose attr is an index gives true. JSONChecking needs the answer to refuse deleting list
  // elements.
  switch (KindOf(node)) {
    case NodeType::kIdentifier:
      return false;
    case NodeType::kIndexExpr:
      return true;
    case NodeType::kAttrExpr:
      return LastIsIndex(node->AttrExpr().attr.get());
    default:
      return base::Error::New("expect AttrExpr, IndexExpr or Identifier, got " +
                              KindName(node));
  }
}

// ---- The query road: the text is validated once and walked in place.

base::Error NotFound(std::string_view name) {
  return base::Error::New(fmt::format("{} not found", name));
}

base::Error MemberStep(const RawValue& cur, std::string_view name,
                       RawValue* out) {
  // Tested apart from the missing member below, so that the log tells a value of the wrong kind
  // from an absent name.
  if (cur.kind != TextKind::kObject) {
    return base::Error::New(fmt::format("{} unsupport identifier get",
                                        json::TextKindName(cur.kind)));
  }
  *out = json::FindMember(cur, name);
  // `out` has already been overwritten when this fails, so callers must look at the error before
  // they use it.
  if (!out->exists()) return NotFound(name);
  return base::Error();
}

// The index an index node names: an int literal, or a float literal
// truncated toward zero.
base::Result<int64_t> IndexOf(const Node* node) {
  switch (KindOf(node)) {
    case NodeType::kIntLiteral:
      return node->IntegerLiteral().val;
    case NodeType::kFloatLiteral:
      return FloatToInt(node->FloatLiteral().val);
    default:
      return base::Error::New("index value is not int");
  }
}

// Applies the indexes from left to right: m[1][0] takes element 1 and then that element's element
// 0. `cur` is a working copy, and `out` is written only after the last step has succeeded.
base::Error IndexSteps(const pelidra::ast::IndexExpr& ix, RawValue cur,
                       RawValue* out) {
  for (const NodePtr& i : ix.index) {
    if (cur.kind != TextKind::kArray) {
      return base::Error::New(
          fmt::format("{} unsupport index get", json::TextKindName(cur.kind)));
    }
    base::Result<int64_t> index = IndexOf(i.get());
    if (!index.ok()) return index.error();
    RawValue next = json::FindElement(cur, *index);
    if (!next.exists()) return base::Error::New("index out of range");
    cur = next;
  }
  *out = cur;
  return base::Error();
}

// Resolves obj first and then attr inside the result. For a[0].b on {"a":[{"b":5}]}, obj yields
// {"b":5} and attr then yields 5. A missing half is skipped, which leaves the current value as it
// is.
base::Error WalkText(const Node* node, const RawValue& cur, RawValue* out) {
  switch (KindOf(node)) {
    case NodeType::kIdentifier:
      return MemberStep(cur, node->Identifier().name, out);
    case NodeType::kStringLiteral:
      return MemberStep(cur, node->StringLiteral().val, out);
    case NodeType::kAttrExpr: {
      const auto& attr = node->AttrExpr();
      RawValue mid = cur;
      if (attr.obj) {
        if (base::Error err = WalkText(attr.obj.get(), cur, &mid); !err.ok())
          return err;
      }
      if (!attr.attr) {
        *out = mid;
        return base::Error();
      }
      return WalkText(attr.attr.get(), mid, out);
    }
    case NodeType::kIndexExpr: {
      const auto& ix = node->IndexExpr();
      RawValue start = cur;
      // Without a name in front, the indexes apply to the current value itself, as for a document
      // that is an array at the top.
      if (ix.obj) {
        if (base::Error err = MemberStep(cur, ix.obj->name, &start);
            !err.ok()) {
          return err;
        }
      }
      return IndexSteps(ix, start, out);
    }
    default:
      return base::Error::New(
          fmt::format("json unsupport get from {}", KindName(node)));
  }
}

base::Error QueryRoad(std::string_view text, const Node* path,
                      const CompiledGJSONPath& compiled, Value* value,
                      DType* kind) {
  // Has to come before ValidatedValue, because the steps after it do not check the syntax again.
  if (!json::ValidText(text)) return base::Error::New("invalid json");
  RawValue cur = json::ValidatedValue(text);
  if (compiled.ok) {
    for (const std::string& part : compiled.parts) {
      RawValue next;
      if (base::Error err = MemberStep(cur, part, &next); !err.ok()) return err;
      cur = next;
    }
  } else {
    RawValue selected;
    if (base::Error err = WalkText(path, cur, &selected); !err.ok()) return err;
    cur = selected;
  }
  return JsonToValue(cur, /*decode=*/false, value, kind);
}

// ---- The decode road: the document as script values, the member removed
// from its object, the document written again.

std::string TypeName(DType kind) {
  return std::string(pelidra::ast::String(kind));
}

// `cur` is const, but it holds a shared handle to the map. Erasing here therefore changes the
// document itself, which is how DecodeRoad gets its shortened text.
base::Error NameStep(const Value& cur, DType cur_kind, std::string_view name,
                     bool remove, Value* out, DType* out_kind) {
  if (cur_kind != DType::kMap) {
    return base::Error::New(
        fmt::format("{} unsupport identifier get", TypeName(cur_kind)));
  }
  const pelidra::ast::MapRef& map = std::get<pelidra::ast::MapRef>(cur);
  auto it = map->find(name);
  if (it == map->end()) return NotFound(name);
  // Must come before the erase, which destroys the entry that `it` points to.
  std::tie(*out, *out_kind) = pelidra::ast::DectDataType(it->second);
  if (remove) map->erase(it);
  return base::Error();
}

// The counterpart of WalkText over script values. `remove` is handed on to the last step only: for
// a.b.c, the steps to a and b run without it, and c is erased from the map found at a.b.
base::Error WalkValue(const Node* node, const Value& cur, DType cur_kind,
                      bool remove, Value* out, DType* out_kind) {
  switch (KindOf(node)) {
    case NodeType::kIdentifier:
      return NameStep(cur, cur_kind, node->Identifier().name, remove, out,
                      out_kind);
    case NodeType::kStringLiteral:
      return NameStep(cur, cur_kind, node->StringLiteral().val, remove, out,
                      out_kind);
    case NodeType::kAttrExpr: {
      const auto& attr = node->AttrExpr();
      // For a map or a list this copies the handle and not the contents, so a removal further down
      // still reaches the caller's document.
      Value mid = cur;
      DType mid_kind = cur_kind;
      if (attr.obj) {
        if (base::Error err = WalkValue(attr.obj.get(), cur, cur_kind,
                                        /*remove=*/false, &mid, &mid_kind);
            !err.ok()) {
          return err;
        }
      }
      if (!attr.attr) {
        *out = std::move(mid);
        *out_kind = mid_kind;
        return base::Error();
      }
      return WalkValue(attr.attr.get(), mid, mid_kind, remove, out, out_kind);
    }
    case NodeType::kIndexExpr: {
      const auto& ix = node->IndexExpr();
      Value v = cur;
      DType k = cur_kind;
      if (ix.obj) {
        if (base::Error err = NameStep(cur, cur_kind, ix.obj->name,
                                       /*remove=*/false, &v, &k);
            !err.ok()) {
          return err;
        }
      }
      // Index steps never remove: only object members are deleted.
      for (const NodePtr& i : ix.index) {
        // Checked again for each index, since the element just selected may not be a list itself.
        if (k != DType::kList) {
          return base::Error::New(
              fmt::format("{} unsupport index get", TypeName(k)));
        }
        base::Result<int64_t> index = IndexOf(i.get());
        if (!index.ok()) return index.error();
        const pelidra::ast::List& list = *std::get<pelidra::ast::ListRef>(v);
        int64_t at = *index;
        const auto n = static_cast<int64_t>(list.size());
        // A negative index counts from the end. With three elements, -1 becomes 2 and is accepted,
        // while -4 becomes -1 and is out of range.
        if (at < 0) at += n;
        if (at < 0 || at >= n) return base::Error::New("index out of range");
        // `list` was reached through `v`, so it must not be read any more once `v` is assigned
        // here.
        std::tie(v, k) =
            pelidra::ast::DectDataType(list[static_cast<size_t>(at)]);
      }
      *out = std::move(v);
      *out_kind = k;
      return base::Error();
    }
    default:
      return base::Error::New(
          fmt::format("json unsupport get from {}", KindName(node)));
  }
}

// The selected value and the document's new text.
base::Error DecodeRoad(std::string_view text, const Node* path, Value* value,
                       DType* kind, std::string* document) {
  if (!json::ValidText(text)) {
    // The tree parser words what is wrong (its text is the decoder's
    // message); it refuses everything the validity check refuses.
    base::Result<json::Value> tree = json::Parse(text);
    return tree.ok() ? base::Error::New("invalid json") : tree.error();
  }
  Value doc;
  DType doc_kind;
  // The whole document is converted, not just the selected part, so an error anywhere in it fails
  // the extraction even if the path leads elsewhere.
  if (base::Error err = JsonToValue(json::ValidatedValue(text), /*decode=*/true,
                                    &doc, &doc_kind);
      !err.ok()) {
    return err;
  }
  if (base::Error err =
          WalkValue(path, doc, doc_kind, /*remove=*/true, value, kind);
      !err.ok()) {
    return err;
  }
  // Runs after the walk, so the text is that of the document without the member. If encoding
  // fails, `value` is already set, but JSON looks at the error first and drops it.
  base::Result<std::string> encoded = JsonText(doc, /*pad_exponent=*/false);
  if (!encoded.ok()) return encoded.error();
  *document = std::move(*encoded);
  return base::Error();
}

// The cast matches only the exact type that JSONChecking stores, const included. In its pointer
// form it gives null, and does not throw, when private_data is empty or holds something else.
const CompiledJSONCall* CallData(const CallExpr& call) {
  const auto* data = std::any_cast<std::shared_ptr<const CompiledJSONCall>>(
      &call.private_data);
  return data == nullptr ? nullptr : data->get();
}

}  // namespace

// Converts recursively. Numbers become floats, whole ones too. `decode` makes an overflowing
// number an error and is passed on to the unescaping of strings and member names. On an error
// `out` and `kind` stay unwritten, as a container is assigned only after all its elements have
// converted.
base::Error JsonToValue(const RawValue& v, bool decode, Value* out,
                        DType* kind) {
  switch (v.kind) {
    case TextKind::kNull:
    case TextKind::kNone:
      *out = Value();
      *kind = DType::kNil;
      return base::Error();
    case TextKind::kTrue:
    case TextKind::kFalse:
      *out = Value(v.kind == TextKind::kTrue);
      *kind = DType::kBool;
      return base::Error();
    case TextKind::kNumber: {
      const double d = json::NumberValue(v);
      // A number beyond the range of a double, such as 1e400, shows up as infinity. It is refused
      // when the document is to be encoded again, since JSON has no way to write infinity; the
      // query road keeps it.
      if (decode && std::isinf(d)) {
        return base::Error::New(fmt::format(
            "json: cannot unmarshal number {} into Go value of type float64",
            v.raw));
      }
      *out = Value(d);
      *kind = DType::kFloat;
      return base::Error();
    }
    case TextKind::kString:
      *out = Value(json::StringValue(v, decode));
      *kind = DType::kStr;
      return base::Error();
    case TextKind::kArray: {
      auto list = std::make_shared<pelidra::ast::List>();
      base::Error err;
      // The callback can only say whether to go on, so it leaves its error in `err` and returns
      // false. `err` has to be tested after the loop.
      json::ForEachElement(v, [&](const RawValue& e) {
        Value ev;
        DType ek;
        err = JsonToValue(e, decode, &ev, &ek);
        if (!err.ok()) return false;
        list->push_back(std::move(ev));
        return true;
      });
      if (!err.ok()) return err;
      *out = Value(std::move(list));
      *kind = DType::kList;
      return base::Error();
    }
    case TextKind::kObject: {
      auto map = std::make_shared<pelidra::ast::Map>();
      base::Error err;
      std::string name;
      json::ForEachMember(v, [&](std::string_view key, const RawValue& e) {
        Value ev;
        DType ek;
        err = JsonToValue(e, decode, &ev, &ek);
        if (!err.ok()) return false;
        // One buffer serves all members, and AppendUnescaped adds to its end; without the clear,
        // each name would begin with the ones before it.
        name.clear();
        json::AppendUnescaped(&name, key, decode);
        // The later of two equal names wins: {"a":1,"a":2} ends up with a = 2.
        map->insert_or_assign(name, std::move(ev));
        return true;
      });
      if (!err.ok()) return err;
      *out = Value(std::move(map));
      *kind = DType::kMap;
      return base::Error();
    }
  }
  return base::Error();
}

// Runs before any call of JSON and changes `call`: it fills param_normalized and, only if all
// checks pass, private_data. Each check reports its error at the argument concerned. Optional
// arguments that were left out are null in their slots.
PlErrorPtr JSONChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kJSONArgs, /*required=*/2)) {
    return err;
  }
  const std::vector<NodePtr>& args = call.param_normalized;
  const NodePtr& input = args[0];
  const NodePtr& path = args[1];
  const NodePtr& newkey = args[2];
  const NodePtr& trim_space = args[3];
  const NodePtr& delete_after = args[4];

  auto data = std::make_shared<CompiledJSONCall>();
  base::Result<std::string> src = GetKeyName(input);
  if (!src.ok()) return ArgError(task, input, src.error().message());
  data->src_key = std::move(*src);

  const NodeType path_kind = KindOf(path.get());
  // A string literal may be a step inside a path, but it is refused as the whole path.
  if (path_kind != NodeType::kIdentifier && path_kind != NodeType::kAttrExpr &&
      path_kind != NodeType::kIndexExpr) {
    return ArgError(task, path,
                    "expect AttrExpr, IndexExpr or Identifier, got " +
                        KindName(path.get()));
  }
  // Asked for even when nothing is to be deleted, because it also rejects a path whose last step
  // is of an unsupported kind.
  base::Result<bool> last_is_index = LastIsIndex(path.get());
  if (!last_is_index.ok()) {
    return ArgError(task, path, last_is_index.error().message());
  }

  if (newkey) {
    const NodeType k = KindOf(newkey.get());
    if (k != NodeType::kIdentifier && k != NodeType::kStringLiteral &&
        k != NodeType::kAttrExpr) {
      return ArgError(
          task, newkey,
          "expect AttrExpr or Identifier, got " + KindName(newkey.get()));
    }
    // The result is dereferenced without a test, which relies on the kind check above. Accepting
    // another kind there means testing the result here.
    data->target_key = *GetKeyName(newkey);
  } else if (path_kind == NodeType::kIndexExpr) {
    // The key-name rule gives a bare index no name: name the key after the
    // path's text, as an attribute path ending in an index is named.
    data->target_key = path->String();
  } else {
    data->target_key = *GetKeyName(path);
  }

  if (trim_space) {
    // Only a literal will do, because the flag is read here once and not evaluated on each run.
    if (KindOf(trim_space.get()) != NodeType::kBoolLiteral) {
      return ArgError(task, trim_space,
                      "expect BoolLiteral, got " + KindName(trim_space.get()));
    }
    data->trim_space = trim_space->BoolLiteral().val;
  }
  if (delete_after) {
    if (KindOf(delete_after.get()) != NodeType::kBoolLiteral) {
      return ArgError(
          task, delete_after,
          "expect BoolLiteral, got " + KindName(delete_after.get()));
    }
    data->delete_after_extract = delete_after->BoolLiteral().val;
    // WalkValue erases object members only, so a path ending in an index is refused here, before
    // any data is seen. An explicit false is accepted with such a path.
    if (data->delete_after_extract && *last_is_index) {
      return ArgError(task, delete_after,
                      "does not support deleting elements in the list");
    }
  }
  CompilePathParts(path.get(), &data->path);
  // Drops the names collected before the step that failed. A partial list would select a
  // different, shorter path.
  if (!data->path.ok) data->path.parts.clear();
  // Spelled with const because CallData's cast looks for exactly this type.
  call.private_data = std::shared_ptr<const CompiledJSONCall>(std::move(data));
  return nullptr;
}

// Returns nullptr on each path, so bad input never stops the script; it only goes without the new
// field.
PlErrorPtr JSON(Task& task, const CallExpr& call) {
  const CompiledJSONCall* data = CallData(call);
  // A call that has not been through JSONChecking does nothing.
  if (data == nullptr || call.param_normalized.size() < 2) return nullptr;
  base::Result<std::string> text = task.GetKeyConv2Str(data->src_key);
  if (!text.ok()) {
    LogDebug(text.error().message());
    return nullptr;
  }
  const Node* path = call.param_normalized[1].get();
  Value value;
  DType kind = DType::kNil;
  std::string document;
  base::Error err = data->delete_after_extract
                        ? DecodeRoad(*text, path, &value, &kind, &document)
                        : QueryRoad(*text, path, data->path, &value, &kind);
  if (!err.ok()) {
    LogDebug(err.message());
    return nullptr;
  }
  // A JSON null counts as nothing extracted. Returning here also skips the write-back below, so
  // with deletion on, the source text keeps its null member.
  if (kind == DType::kNil) return nullptr;
  if (kind == DType::kStr && data->trim_space) {
    std::string& s = std::get<std::string>(value);
    // `trimmed` is a view into `s`, so the new string is built in full before it replaces `s`.
    // Equal sizes mean there was nothing to trim, and the copy is saved.
    const std::string_view trimmed = base::TrimSpace(s);
    if (trimmed.size() != s.size()) s = std::string(trimmed);
  }
  // The new field goes in before the source is rewritten. If it cannot be added, the source keeps
  // the member and the value is not lost.
  if (!AddKey2PtWithVal(task.InData(), data->target_key, std::move(value), kind,
                        KeyKind::kField)) {
    return nullptr;
  }
  if (data->delete_after_extract) {
    AddKey2PtWithVal(task.InData(), data->src_key, Value(std::move(document)),
                     DType::kStr, KeyKind::kField);
  }
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
