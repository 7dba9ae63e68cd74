#pragma once

// The bodies of the typed built-ins (declared in typed.cc through the
// typed-parameter wrapper): pt_kvs_get, pt_kvs_set, pt_kvs_set_map,
// pt_kvs_del and pt_kvs_keys read and write keys of the point by names
// computed at run time; hash digests a text; slice_string cuts a text by
// characters.
//
// Each body receives exactly its declared values (see typed.cc for the
// declarations) and returns at most one result through the task's
// registers. pt_kvs_set and pt_kvs_set_map write a key "_" under that very
// name; pt_kvs_get and pt_kvs_del read and delete "message" for it, as
// every accessor does.
//
// Thread-safety: bodies touch only their own task and point; the filters
// pt_kvs_set_map's check stores in its call node are immutable and shared
// by all runs of the script.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/input.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::ptinput::funcs {

inline constexpr CategoryLabel kCategoryPointKeys{"数据点操作", "Point"};

// pt_kvs_get(name, raw): the key's value (arrays and maps as JSON text
// unless raw), nil for an absent key or without a point.
PlErrorPtr PtKvsGet(Task& task, const pelidra::ast::CallExpr& call,
                    std::span<Varb> args);
// pt_kvs_set(name, value, as_tag, raw) -> bool.
PlErrorPtr PtKvsSet(Task& task, const pelidra::ast::CallExpr& call,
                    std::span<Varb> args);
// pt_kvs_set_map(values, include_keys, key_patterns, as_tag, raw) -> int,
// the number of keys written, in ascending byte order of their names.
PlErrorPtr PtKvsSetMap(Task& task, const pelidra::ast::CallExpr& call,
                       std::span<Varb> args);
// Its check step after the typed one: settles literal filter lists once
// per call site. Refuses a literal list with an element that is not a
// string literal ("param <name> element expect StringLiteral, got
// <kind>").
PlErrorPtr PtKvsSetMapChecking(Task& task, pelidra::ast::CallExpr& call);
// pt_kvs_del(name).
PlErrorPtr PtKvsDel(Task& task, const pelidra::ast::CallExpr& call,
                    std::span<Varb> args);
// pt_kvs_keys(tags, fields) -> list of str; the bool false without a
// point.
PlErrorPtr PtKvsKeys(Task& task, const pelidra::ast::CallExpr& call,
                     std::span<Varb> args);
// hash(text, method) -> lower-case hex digest; "" for a method other than
// md5, sha1, sha256 and sha512.
PlErrorPtr HashFn(Task& task, const pelidra::ast::CallExpr& call,
                  std::span<Varb> args);
// slice_string(name, start, end) -> the characters [start, min(end, n));
// "" when start is negative or beyond that end.
PlErrorPtr SliceString(Task& task, const pelidra::ast::CallExpr& call,
                       std::span<Varb> args);

// The one write of pt_kvs_set and pt_kvs_set_map: the value's kind comes
// from the value; as a tag it is stored as text; as a field a list or map
// becomes its JSON text unless `raw` (or the text cannot be made). False
// without a point.
bool PtKvsSetValue(pelidra::ast::Input* input, std::string_view key,
                   Value value, bool as_tag, bool raw);

// The names of the point's tags holding text (when `tags`) and of its
// fields (when `fields`), in stored order.
std::vector<std::string> PtKvsKeyList(PlInputPt& pt, bool tags, bool fields);

// The characters [start, min(end, n)) of `text`, an invalid byte counting
// as one character (written as U+FFFD); "" when start is negative or
// beyond that end.
std::string SliceRunes(std::string_view text, int64_t start, int64_t end);

}  // namespace quorvane::ptinput::funcs
