#pragma once

// What the interpreter does to whole values beyond one operator: deep
// equality, and the release of lists and maps.
//
// Lists and maps are reference-counted and a script may make one hold
// itself (a = [0]; a[0] = a) or nest them as deep as its loops allow. So
// comparisons stop at `kMaxCompareDepth` levels with an error instead of
// recursing without bound, a value that drops the last reference to a deep
// nest releases it level by level (`ReleaseValue`), and cycles that nothing
// outside holds any more are broken at the end of the run that made them
// (`CollectCycles`).
//
// Thread-safety: the functions work on the values of one run, on its
// thread.

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "src/pelidra/ast/value.h"

namespace quorvane::pelidra::engine::runtime {

// Levels of lists and maps that deep equality descends before it gives up.
inline constexpr int kMaxCompareDepth = 1000;

// The message of a comparison that gave up.
inline constexpr std::string_view kErrTooDeep =
    "list or map nested too deeply to compare";

enum class Equality { kEqual, kUnequal, kTooDeep };

// Deep equality of two stored values: both absent, or of the same host type
// and equal (floats as floats, so NaN equals nothing; lists element by
// element; maps key by key). An int and a float are never deeply equal. A
// null list or map counts as an empty one.
Equality DeepEqual(const ast::Value& a, const ast::Value& b);

// Empties `v`. When `v` held the only reference to a list or map, the nest
// below it is released with a work list instead of recursive destruction.
void ReleaseValue(ast::Value& v);

// A list or map held during a collection.
using ContainerRef = std::variant<ast::ListRef, ast::MapRef>;

// Breaks the reference cycles among `roots` and the containers reachable
// from them that no reference from outside that set keeps alive: such
// containers are emptied, which frees them. Containers that something else
// still holds, and everything they reach, are left untouched. The
// references in `roots` are dropped.
void CollectCycles(std::vector<ContainerRef> roots);

}  // namespace quorvane::pelidra::engine::runtime
