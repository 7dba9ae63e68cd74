#pragma once

// Key references and the point accessors every built-in goes through, so
// that all of them resolve key names, treat the name "_", write fields and
// tags and convert kinds in one way.
//
// A key reference is a call argument that names a point key: an identifier
// (its name), a string literal (its text, whatever it holds) or an
// attribute path (its dotted text, "a.b.c"). Resolving one evaluates
// nothing, so an identifier names the point key even where a script
// variable of that name exists.
//
// The name "_" stands for "message" in every accessor below (and in
// `Task::GetKey`); `GetKeyName` hands it back unchanged, so log lines show
// "_".
//
// Reporting: a refused argument is an error at the argument's start
// (`ArgError`), a wrong argument count one at the function's name
// (`CallError`). Data problems met by a run half (an absent key, a value of
// the wrong kind) are debug lines of the library logger, not errors.
//
// Thread-safety: the accessors touch only the task's own input; they keep
// no state and take no lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/input.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::ptinput::funcs {

inline constexpr base::ErrorSentinel ErrNilInput{"nil ptr: input"};
inline constexpr base::ErrorSentinel ErrNotPoint{"typeof input is not Point"};

// The point key a name stands for: "message" for "_", else the name.
std::string_view PtKeyName(std::string_view key);

// A script error at the start of `node` (the refused argument).
pelidra::errchain::PlErrorPtr ArgError(
    const pelidra::engine::runtime::Task& task, const pelidra::ast::Node* node,
    std::string msg);
inline pelidra::errchain::PlErrorPtr ArgError(
    const pelidra::engine::runtime::Task& task,
    const pelidra::ast::NodePtr& node, std::string msg) {
  return ArgError(task, node.get(), std::move(msg));
}
// A script error at the called name.
pelidra::errchain::PlErrorPtr CallError(
    const pelidra::engine::runtime::Task& task,
    const pelidra::ast::CallExpr& call, std::string msg);

// The key a reference names, or "expect StringLiteral or Identifier or
// AttrExpr, got <node kind>" for any other node (a null node counts as
// "Invalid").
base::Result<std::string> GetKeyName(const pelidra::ast::Node* node);
inline base::Result<std::string> GetKeyName(const pelidra::ast::NodePtr& node) {
  return GetKeyName(node.get());
}

// The key-name error at the start of `node` (a check half's refusal of an
// argument that must name a key), or null when it names one.
pelidra::errchain::PlErrorPtr CheckKeyRef(
    const pelidra::engine::runtime::Task& task,
    const pelidra::ast::NodePtr& node);

// The name a key reference that its check accepted names (the empty text
// for any other node): what run halves use once `CheckKeyRef` passed.
std::string CheckedKeyName(const pelidra::ast::NodePtr& node);

// The input as a point input: ErrNilInput without one, ErrNotPoint for
// another kind of input.
base::Result<PlInputPt*> GetPoint(pelidra::ast::Input* input);

// Converted read of a key (arrays and maps as their JSON text), and the raw
// read (arrays and maps as list and map). An absent key gives nil, the nil
// kind and ErrKeyNotExist; without a point input, nil, the invalid kind and
// `GetPoint`'s error.
base::Error GetPtKey(pelidra::ast::Input* input, std::string_view key,
                     pelidra::ast::Value* value, pelidra::ast::DType* kind);
base::Error GetPtKeyRaw(pelidra::ast::Input* input, std::string_view key,
                        pelidra::ast::Value* value, pelidra::ast::DType* kind);

// What a write makes of the key.
enum class KeyKind : int { kField = 0, kTag = 1 };

// Writes the key as a tag (text) or as a field (a key that is a tag stays
// one); false, with nothing written, without a point input.
bool AddKey2PtWithVal(pelidra::ast::Input* input, std::string_view key,
                      pelidra::ast::Value value, pelidra::ast::DType kind,
                      KeyKind key_kind);

// Removes every key/value of the key; nothing without a point input.
void DeletePtKey(pelidra::ast::Input* input, std::string_view key);

// Renames the key `old_key` to `new_key` (see PlInputPt::RenameKey). Equal
// names do nothing, even without a point input; otherwise a missing point
// input is `GetPoint`'s error.
base::Error RenamePtKey(pelidra::ast::Input* input, std::string_view new_key,
                        std::string_view old_key);

base::Error SetPtName(pelidra::ast::Input* input, std::string name);
// The empty text without a point input.
std::string GetPtName(pelidra::ast::Input* input);
// Marks the point dropped; nothing in the library clears the mark.
base::Error MarkPtDrop(pelidra::ast::Input* input);
// The point's time in nanoseconds since the Unix epoch; the current time
// without a point input.
int64_t PointTime(pelidra::ast::Input* input);

// Converts a value to the kind named by `type` ("int", "float", "bool",
// "str" or "string", in any letter case); any other name gives nil. Never
// fails: what cannot be converted gives the kind's zero value.
//
// Integers beyond 2^53 in magnitude go through the nearest float on their
// way to "int", as do texts; a float becomes an int by truncation toward
// zero, and where that has no int64 value the result is clamped: NaN gives
// 0, values at or above 2^63 (+Inf too) give INT64_MAX, values below -2^63
// (-Inf too) give INT64_MIN. So INT64_MAX itself, which rounds to 2^63,
// comes back as INT64_MAX.
std::pair<pelidra::ast::Value, pelidra::ast::DType> DoCast(
    const pelidra::ast::Value& value, pelidra::ast::DType kind,
    std::string_view type);

// A value's type as "got <type>" messages name it: "bool", "int64",
// "float64", "string", "list", "map", and "nil" for any other kind.
std::string_view ValueTypeName(pelidra::ast::DType kind);

// The clamped truncation above, for other conversions that need it.
int64_t FloatToInt(double f);

}  // namespace quorvane::ptinput::funcs
