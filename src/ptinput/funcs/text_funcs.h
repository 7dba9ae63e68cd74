#pragma once

// What the text built-ins share with the network built-ins.
//
// Thread-safety: touches only the task.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"

namespace quorvane::ptinput::funcs {

// A text argument: a string literal's text, else the str value of the key
// the argument names (a variable first, then the point key); a value of
// another kind is the empty text. Errors: the key-name rule's, or "key not
// found".
base::Result<std::string> GetStrArg(pelidra::engine::runtime::Task& task,
                                    const pelidra::ast::NodePtr& node);

// The check of an optional prefix argument: absent, a string literal, an
// identifier or an attribute path, else "expect StringLiteral or
// Identifier or AttrExpr, got <kind>" at the argument.
pelidra::errchain::PlErrorPtr CheckPrefixArg(
    pelidra::engine::runtime::Task& task, const pelidra::ast::NodePtr& node);

// Evaluates an optional argument that must be a str into `*out` (untouched
// when absent): the evaluation's error, or "param data type expect string"
// at the argument.
pelidra::errchain::PlErrorPtr EvalStrArg(pelidra::engine::runtime::Task& task,
                                         const pelidra::ast::NodePtr& node,
                                         std::string* out);

// The check of a built-in whose one argument names a key: `count_msg`
// (at the call's name) unless there is exactly one argument, then the
// key-name rule.
pelidra::errchain::PlErrorPtr CheckOneKeyRef(
    pelidra::engine::runtime::Task& task, pelidra::ast::CallExpr& call,
    std::string count_msg);

// What a rewriting built-in reads: the key a reference names and its text
// (`GetKeyConv2Str`).
struct KeyText {
  std::string key;
  std::string text;
};

// How a failed text read is logged.
enum class MissingKeyLog {
  kError,      // the lookup's error text ("nil")
  kNotExist,   // "key `<name>' not exist, ignored"
};

// The key and its text, or nothing (after the debug line) when the
// argument names no key or the key cannot be read.
std::optional<KeyText> ReadKeyText(pelidra::engine::runtime::Task& task,
                                   const pelidra::ast::NodePtr& node,
                                   MissingKeyLog log);

// Writes `text` to the point as a str field under `key`.
void WriteStrField(pelidra::engine::runtime::Task& task, std::string_view key,
                   std::string text);

}  // namespace quorvane::ptinput::funcs
