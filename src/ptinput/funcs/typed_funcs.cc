#include "src/ptinput/funcs/typed_funcs.h"

#include <memory>
#include <tuple>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/utf8.h"
#include "src/pelidra/ast/conv.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/key_filter.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::ListRef;
using pelidra::ast::MapRef;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;

// Slots of pt_kvs_set_map's parameters.
enum SetMapSlot : size_t {
  kValues = 0,
  kIncludeKeys,
  kKeyPatterns,
  kAsTag,
  kRaw,
};

// What pt_kvs_set_map's check settles once per call site.
struct CompiledPtKvsSetMapCall {
  KeyFilter exact;
  KeyFilter patterns;
};

PlErrorPtr Return(Task& task, Value value, DType kind) {
  (void)task.Regs().ReturnAppend(std::move(value), kind);
  return nullptr;
}

bool BoolArg(const Varb& v) {
  const bool* b = std::get_if<bool>(&v.value);
  return b != nullptr && *b;
}

const std::string& StrArg(const Varb& v) {
  static const std::string* const kEmpty = new std::string();
  const std::string* s = std::get_if<std::string>(&v.value);
  return s != nullptr ? *s : *kEmpty;
}

int64_t IntArg(const Varb& v) {
  const int64_t* i = std::get_if<int64_t>(&v.value);
  return i != nullptr ? *i : 0;
}

// The expression of an argument slot: a named argument's value, else the
// slot itself.
const NodePtr& ArgExpr(const NodePtr& slot) {
  if (KindOf(slot) == NodeType::kAssignmentExpr) {
    const auto& rhs = slot->AssignmentExpr().rhs;
    if (!rhs.empty()) return rhs.front();
  }
  return slot;
}

// Settles one filter argument at compile time when it is absent, nil or a
// list literal; anything else is read on every run.
PlErrorPtr SettleFilter(Task& task, std::string_view name, const NodePtr& slot,
                        bool patterns, KeyFilter* filter) {
  const NodePtr& expr = ArgExpr(slot);
  switch (KindOf(expr)) {
    case NodeType::kInvalid:  // not given
    case NodeType::kNilLiteral:
      return nullptr;
    case NodeType::kListLiteral:
      return FilterFromLiteral(task, name, expr, patterns, filter);
    default:
      filter->is_static = false;
      return nullptr;
  }
}

// The run-time filter of an argument that was not settled.
PlErrorPtr EvaluatedFilter(Task& task, std::string_view name, const Varb& value,
                           const NodePtr& slot, bool patterns,
                           KeyFilter* filter) {
  const ListRef* list = std::get_if<ListRef>(&value.value);
  if (value.dtype != DType::kList || list == nullptr || *list == nullptr) {
    return nullptr;  // nil: no filter
  }
  return FilterFromList(task, name, **list, slot, patterns, filter);
}

}  // namespace

bool PtKvsSetValue(pelidra::ast::Input* input, std::string_view key, Value v,
                   bool as_tag, bool raw) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) return false;
  DType kind = ValueKind(v);
  if (kind == DType::kInvalid) {
    // Integers of other widths and 32-bit floats, as list and map elements
    // may hold them.
    std::tie(v, kind) = pelidra::ast::DectDataType(v);
  }
  if (as_tag) return (*pt)->SetTag(key, std::move(v), kind);
  if (!raw && (kind == DType::kList || kind == DType::kMap)) {
    if (base::Result<std::string> text = Conv2String(v, kind); text.ok()) {
      v = Value(std::move(*text));
      kind = DType::kStr;
    }
  }
  return (*pt)->Set(key, std::move(v), kind);
}

std::vector<std::string> PtKvsKeyList(PlInputPt& pt, bool tags, bool fields) {
  std::vector<std::string> keys;
  if (!tags && !fields) return keys;
  for (const point::Field& kv : pt.Point()->KVs()) {
    const bool listed =
        kv.is_tag ? tags && std::holds_alternative<point::Field_S>(kv.val)
                  : fields;
    if (listed) keys.push_back(kv.key);
  }
  return keys;
}

std::string SliceRunes(std::string_view text, int64_t start, int64_t end) {
  std::u32string runes;
  runes.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    runes.push_back(d.rune);
    text.remove_prefix(d.width);
  }
  const int64_t n = static_cast<int64_t>(runes.size());
  const int64_t e = end < n ? end : n;
  std::string out;
  if (start < 0 || start > e) return out;
  for (int64_t i = start; i < e; ++i) {
    base::AppendRune(&out, runes[static_cast<size_t>(i)]);
  }
  return out;
}

PlErrorPtr PtKvsGet(Task& task, const CallExpr&, std::span<Varb> args) {
  Value value;
  DType kind;
  const std::string& name = StrArg(args[0]);
  base::Error err = BoolArg(args[1])
                        ? GetPtKeyRaw(task.InData(), name, &value, &kind)
                        : GetPtKey(task.InData(), name, &value, &kind);
  if (!err.ok()) return Return(task, Value(), DType::kNil);
  return Return(task, std::move(value), kind);
}

PlErrorPtr PtKvsSet(Task& task, const CallExpr&, std::span<Varb> args) {
  const bool ok =
      PtKvsSetValue(task.InData(), StrArg(args[0]), std::move(args[1].value),
                    BoolArg(args[2]), BoolArg(args[3]));
  return Return(task, Value(ok), DType::kBool);
}

PlErrorPtr PtKvsSetMapChecking(Task& task, CallExpr& call) {
  auto data = std::make_shared<CompiledPtKvsSetMapCall>();
  const std::vector<NodePtr>& slots = call.param_normalized;
  if (PlErrorPtr err = SettleFilter(task, "include_keys", slots[kIncludeKeys],
                                    /*patterns=*/false, &data->exact)) {
    return err;
  }
  if (PlErrorPtr err = SettleFilter(task, "key_patterns", slots[kKeyPatterns],
                                    /*patterns=*/true, &data->patterns)) {
    return err;
  }
  call.private_data =
      std::shared_ptr<const CompiledPtKvsSetMapCall>(std::move(data));
  return nullptr;
}

PlErrorPtr PtKvsSetMap(Task& task, const CallExpr& call, std::span<Varb> args) {
  static const CompiledPtKvsSetMapCall* const kUnsettled = [] {
    auto* d = new CompiledPtKvsSetMapCall();
    d->exact.is_static = false;
    d->patterns.is_static = false;
    return d;
  }();
  const auto* compiled =
      std::any_cast<std::shared_ptr<const CompiledPtKvsSetMapCall>>(
          &call.private_data);
  const CompiledPtKvsSetMapCall& data =
      compiled != nullptr && *compiled != nullptr ? **compiled : *kUnsettled;
  const std::vector<NodePtr>& slots = call.param_normalized;

  // Lists that were not settled at compile time are read into these.
  KeyFilter exact_rt, patterns_rt;
  const KeyFilter* exact = &data.exact;
  const KeyFilter* patterns = &data.patterns;
  if (!exact->is_static) {
    if (PlErrorPtr err =
            EvaluatedFilter(task, "include_keys", args[kIncludeKeys],
                            slots[kIncludeKeys], false, &exact_rt)) {
      return err;
    }
    exact = &exact_rt;
  }
  if (!patterns->is_static) {
    if (PlErrorPtr err =
            EvaluatedFilter(task, "key_patterns", args[kKeyPatterns],
                            slots[kKeyPatterns], true, &patterns_rt)) {
      return err;
    }
    patterns = &patterns_rt;
  }

  int64_t written = 0;
  const MapRef* values = std::get_if<MapRef>(&args[kValues].value);
  if (values != nullptr && *values != nullptr &&
      (!exact->keys.empty() || !patterns->patterns.empty())) {
    const pelidra::ast::Map& m = **values;
    const bool as_tag = BoolArg(args[kAsTag]);
    const bool raw = BoolArg(args[kRaw]);
    auto write = [&](const std::string& key, const Value& v) {
      if (PtKvsSetValue(task.InData(), key, v, as_tag, raw)) ++written;
    };
    if (!patterns->patterns.empty()) {
      // The map keeps its keys in ascending byte order.
      for (const auto& [key, v] : m) {
        if (KeyPasses(key, *exact, *patterns)) write(key, v);
      }
    } else {
      for (const std::string& key : exact->keys) {
        if (auto it = m.find(key); it != m.end()) write(key, it->second);
      }
    }
  }
  return Return(task, Value(written), DType::kInt);
}

PlErrorPtr PtKvsDel(Task& task, const CallExpr&, std::span<Varb> args) {
  DeletePtKey(task.InData(), StrArg(args[0]));
  return nullptr;
}

PlErrorPtr PtKvsKeys(Task& task, const CallExpr&, std::span<Varb> args) {
  base::Result<PlInputPt*> pt = GetPoint(task.InData());
  if (!pt.ok()) return Return(task, Value(false), DType::kBool);
  auto list = std::make_shared<pelidra::ast::List>();
  for (std::string& key :
       PtKvsKeyList(**pt, BoolArg(args[0]), BoolArg(args[1]))) {
    list->emplace_back(std::move(key));
  }
  return Return(task, Value(std::move(list)), DType::kList);
}

PlErrorPtr HashFn(Task& task, const CallExpr&, std::span<Varb> args) {
  struct Method {
    std::string_view name;
    base::Digest digest;
  };
  static constexpr Method kMethods[] = {{"md5", base::Digest::kMd5},
                                        {"sha1", base::Digest::kSha1},
                                        {"sha256", base::Digest::kSha256},
                                        {"sha512", base::Digest::kSha512}};
  const std::string& method = StrArg(args[1]);
  std::string out;
  for (const Method& m : kMethods) {
    if (m.name == method) out = base::DigestHex(m.digest, StrArg(args[0]));
  }
  return Return(task, Value(std::move(out)), DType::kStr);
}

PlErrorPtr SliceString(Task& task, const CallExpr&, std::span<Varb> args) {
  return Return(
      task,
      Value(SliceRunes(StrArg(args[0]), IntArg(args[1]), IntArg(args[2]))),
      DType::kStr);
}

}  // namespace quorvane::ptinput::funcs
