/*
 * Implements kv_split in two stages that share the normalized argument list of the call node.
 * Checking fills one slot per parameter, refuses nodes of the wrong kind and compiles literal
 * patterns into a process-wide cache. The run reads the same slots, fetches the expressions,
 * splits the text and writes the resulting pairs as fields. Checking has to come first, because
 * the run reads pattern, trim and prefix nodes as string literals without testing their kind
 * again.
 */
#include "src/ptinput/funcs/kv_funcs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>
#include <utility>
#include <vector>

#include "src/base/kv/kv.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::Node;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::RunStmt;
using RE2Ref = std::shared_ptr<const re2::RE2>;

// Positions are the contract here: a name's index is its slot in param_normalized and must match
// Slot below. For example, "include_keys" is at index 5, which is kIncludeKeys.
constexpr std::string_view kKVSplitArgs[] = {
    "key",      "field_split_pattern", "value_split_pattern",
    "trim_key", "trim_value",          "include_keys",
    "prefix"};

enum Slot : size_t {
  kKey = 0,
  kFieldPattern,
  kValuePattern,
  kTrimKey,
  kTrimValue,
  kIncludeKeys,
  kPrefix,
};

// Logging is switched off because the compiler's message travels back in the result and the caller
// reports it.
base::Result<RE2Ref> Compile(std::string_view pattern) {
  re2::RE2::Options opts;  // UTF-8, Perl classes, leftmost-first
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return base::Error::New(re->error());
  return RE2Ref(std::move(re));
}

// The result is dereferenced unchecked because a single space is a valid pattern. The static is
// built once, even when several threads call first, and is never deleted, so the returned
// reference stays valid during process exit.
const RE2Ref& DefaultFieldSplit() {
  static const RE2Ref* const re = new RE2Ref(*Compile(" "));
  return *re;
}

const RE2Ref& DefaultValueSplit() {
  static const RE2Ref* const re = new RE2Ref(*Compile("="));
  return *re;
}

bool Is(const NodePtr& node, NodeType type) { return KindOf(node) == type; }

// A literal pattern argument: refused unless a string literal, and
// compiled into the cache.
PlErrorPtr CheckPattern(Task& task, const CallExpr& call, std::string_view name,
                        const NodePtr& node) {
  if (node == nullptr) return nullptr;
  if (!Is(node, NodeType::kStringLiteral)) {
    return CallError(task, call,
                     fmt::format("param {} expect StringLiteral, got {}", name,
                                 KindName(node)));
  }
  // A pattern that does not compile is reported at the argument, while a wrong node kind above is
  // reported at the call. In kv_split(_, "(") the error therefore points at column 13, not column
  // 1.
  if (base::Error err = KVPatterns().Set(node->StringLiteral().val);
      !err.ok()) {
    return ArgError(task, node, err.message());
  }
  return nullptr;
}

// The compiled expression of a pattern argument, or the default.
RE2Ref PatternOf(const NodePtr& node, const RE2Ref& fallback) {
  if (node == nullptr) return fallback;
  const std::string& text = node->StringLiteral().val;
  if (RE2Ref re = KVPatterns().Get(text)) return re;
  // Only a call node checked outside this process's cache gets here.
  if (KVPatterns().Set(text).ok()) return KVPatterns().Get(text);
  return fallback;
}

// Gives a view into the literal's own text rather than a copy, so the node must outlive its use.
// An omitted argument becomes an empty view.
std::string_view TextOf(const NodePtr& node) {
  return node == nullptr ? std::string_view() : node->StringLiteral().val;
}

}  // namespace

base::Error KVPatternCache::Set(std::string_view pattern) {
  // Compiled before the lock is taken: readers wait only for the store.
  base::Result<RE2Ref> re = Compile(pattern);
  if (!re.ok()) return re.error();
  base::WriterLock lock(&mu_);
  // The text is copied into the key because the caller's view may not outlive this call. Replacing
  // an entry does not disturb readers that already hold the old expression, since they share its
  // ownership.
  map_.insert_or_assign(std::string(pattern), std::move(*re));
  return base::Error();
}

std::shared_ptr<const re2::RE2> KVPatternCache::Get(
    std::string_view pattern) const {
  base::ReaderLock lock(&mu_);
  // The map's transparent comparator lets the view be looked up without building a std::string.
  auto it = map_.find(pattern);
  return it == map_.end() ? nullptr : it->second;
}

size_t KVPatternCache::Size() const {
  base::ReaderLock lock(&mu_);
  return map_.size();
}

KVPatternCache& KVPatterns() {
  // Never destroyed: scripts may run on threads that outlive static
  // destruction.
  static KVPatternCache* const cache = new KVPatternCache;
  return *cache;
}

// Both calls matter only for their side effect of building the statics, so the first script run
// does not have to compile them.
base::Error InitKVSplit() {
  (void)DefaultFieldSplit();
  (void)DefaultValueSplit();
  return base::Error();
}

PlErrorPtr KVSplitChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err = NormalizeFuncArgsDeprecated(task, call, kKVSplitArgs,
                                                   /*required=*/1)) {
    return err;
  }
  const std::vector<NodePtr>& args = call.param_normalized;
  // The name itself is dropped here. This only proves that the node names a key, which lets
  // KVSplit dereference the same lookup unchecked.
  base::Result<std::string> key = GetKeyName(args[kKey]);
  if (!key.ok()) return ArgError(task, args[kKey], key.error().message());
  if (PlErrorPtr err = CheckPattern(task, call, "field_split_pattern",
                                    args[kFieldPattern])) {
    return err;
  }
  if (PlErrorPtr err = CheckPattern(task, call, "value_split_pattern",
                                    args[kValuePattern])) {
    return err;
  }
  // These arguments must be literals because TextOf reads them straight from the node at run time,
  // without evaluating anything.
  auto check_text = [&](Slot slot, std::string_view name) -> PlErrorPtr {
    const NodePtr& node = args[slot];
    if (node == nullptr || Is(node, NodeType::kStringLiteral)) return nullptr;
    return CallError(task, call,
                     fmt::format("param {} expect StringLiteral, got {}", name,
                                 KindName(node)));
  };
  if (PlErrorPtr err = check_text(kTrimKey, "trim_key")) return err;
  if (PlErrorPtr err = check_text(kTrimValue, "trim_value")) return err;
  const NodePtr& include = args[kIncludeKeys];
  if (include != nullptr && !Is(include, NodeType::kListLiteral) &&
      !Is(include, NodeType::kIdentifier)) {
    return CallError(
        task, call,
        "param include_keys expect ListInitExpr or Identifier, got " +
            KindName(include));
  }
  if (PlErrorPtr err = check_text(kPrefix, "prefix")) return err;
  return nullptr;
}

PlErrorPtr KVSplit(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& args = call.param_normalized;
  if (args.size() != std::size(kKVSplitArgs)) return nullptr;
  // Exits through this helper append a bool, so a script that uses the call as a value gets false
  // even when the key is missing.
  auto done = [&task](bool found) {
    (void)task.Regs().ReturnAppend(Value(found), DType::kBool);
    return nullptr;
  };
  base::Result<std::string> key = GetKeyName(args[kKey]);
  base::Result<std::string> text = task.GetKeyConv2Str(*key);
  if (!text.ok()) return done(false);
  const RE2Ref field = PatternOf(args[kFieldPattern], DefaultFieldSplit());
  const RE2Ref value = PatternOf(args[kValuePattern], DefaultValueSplit());

  std::set<std::string, std::less<>> include;
  if (args[kIncludeKeys] != nullptr) {
    Eval e = RunStmt(task, args[kIncludeKeys]);
    if (e.err) return e.err;
    if (e.dtype == DType::kList) {
      // Elements that are not strings are skipped. A list such as [1] leaves the set empty, and
      // the call returns false below without splitting.
      for (const Value& v : *std::get<pelidra::ast::ListRef>(e.value)) {
        if (const auto* s = std::get_if<std::string>(&v)) include.insert(*s);
      }
    }
  }
  if (include.empty()) return done(false);

  std::map<std::string, std::string> pairs =
      base::kv::KVSplit(*text, include, *field, *value,
                        {.trim_key = TextOf(args[kTrimKey]),
                         .trim_value = TextOf(args[kTrimValue]),
                         .prefix = TextOf(args[kPrefix])});
  // Only the values are moved out and the entries stay in the map, so the emptiness test after the
  // loop still tells whether a pair was found.
  for (auto& [k, v] : pairs) {
    AddKey2PtWithVal(task.InData(), k, Value(std::move(v)), DType::kStr,
                     KeyKind::kField);
  }
  return done(!pairs.empty());
}

}  // namespace quorvane::ptinput::funcs
