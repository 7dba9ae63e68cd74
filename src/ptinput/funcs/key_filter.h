#pragma once

// Key filters of the built-ins that copy a selection of keys (json_all(),
// pt_kvs_set_map()): a set of exact keys and a list of wildcard patterns,
// either settled from list literals when the script compiles or read from
// an evaluated list on every run.
//
// Thread-safety: a filled filter is immutable and may be shared by any
// number of runs; filling one is the business of one task.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::ptinput::funcs {

// The script pattern rule of key filters: "*" matches any run of
// characters and "?" any one character, neither matching a line feed;
// every other character matches itself (an invalid byte stands for
// U+FFFD). The result is an RE2 expression anchored at both ends.
std::string WildcardToRegexp(std::string_view pattern);

// The compiled expression of a wildcard pattern; the compiler's message
// when it refuses.
base::Result<std::shared_ptr<const re2::RE2>> CompileWildcard(
    std::string_view pattern);

// One filter list.
struct KeyFilter {
  // Settled when the script was compiled (absent, nil or a list literal);
  // otherwise the argument is evaluated on every run.
  bool is_static = true;
  // A list was given, an empty one too.
  bool provided = false;
  // Exact keys, ascending by bytes.
  std::set<std::string, std::less<>> keys;
  // Compiled patterns, in the order written.
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
};

// Fills `filter` from a list literal: every element must be a string
// literal, else "param <name> element expect StringLiteral, got <kind>"
// at `list`; for patterns a compile failure is the compiler's message
// there. REQUIRES: `list` is a list literal.
pelidra::errchain::PlErrorPtr FilterFromLiteral(
    const pelidra::engine::runtime::Task& task, std::string_view name,
    const pelidra::ast::NodePtr& list, bool patterns, KeyFilter* filter);

// Fills `filter` from an evaluated list: every element must be a str, else
// "param <name> element expect string" at `at`.
pelidra::errchain::PlErrorPtr FilterFromList(
    const pelidra::engine::runtime::Task& task, std::string_view name,
    const pelidra::ast::List& list, const pelidra::ast::NodePtr& at,
    bool patterns, KeyFilter* filter);

// Whether `key` is one of the exact keys or, failing that, matches any
// pattern, tried in order.
bool KeyPasses(std::string_view key, const KeyFilter& exact,
               const KeyFilter& patterns);

}  // namespace quorvane::ptinput::funcs
