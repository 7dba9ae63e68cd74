#pragma once

// kv_split(key, field_split_pattern, value_split_pattern, trim_key,
// trim_value, include_keys, prefix): splits a text into key=value pairs
// with two regular expressions and writes the pairs whose keys are listed,
// as str fields; returns whether any pair was found.
//
// Literal patterns are compiled when a script is compiled, into one cache
// shared by every script of the process (`KVPatternCache`); runs only look
// them up. Without patterns the field separator is " " and the key/value
// separator "=", both compiled once.
//
// Thread-safety: the cache is safe for concurrent use (a writer-preferring
// read/write lock; compiled expressions are immutable and shared by
// reference, so a reader holds its expression without the lock).

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::ptinput::funcs {

inline constexpr CategoryLabel kCategoryParse{"解析", "Parse"};

class KVPatternCache {
 public:
  // Compiles `pattern` (RE2 syntax, leftmost-first) and stores it under its
  // text, replacing an entry of that text; the compiler's message on
  // failure, with nothing stored.
  base::Error Set(std::string_view pattern) QV_EXCLUDES(mu_);
  // The compiled pattern of that text, or null.
  std::shared_ptr<const re2::RE2> Get(std::string_view pattern) const
      QV_EXCLUDES(mu_);
  size_t Size() const QV_EXCLUDES(mu_);

 private:
  mutable base::WriterPreferringMutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> map_
      QV_GUARDED_BY(mu_);
};

// The process's cache.
KVPatternCache& KVPatterns();

// Prepares the default expressions (the family's start-up step).
base::Error InitKVSplit();

PlErrorPtr KVSplitChecking(Task& task, pelidra::ast::CallExpr& call);
PlErrorPtr KVSplit(Task& task, const pelidra::ast::CallExpr& call);

}  // namespace quorvane::ptinput::funcs
