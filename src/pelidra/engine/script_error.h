#pragma once

// `ScriptError`: what compiling or running a Pelidra script answers when it
// fails. As a rule a script error (`PlError`) with its chain of positions;
// a plain error without positions where nothing in a script is to blame
// (a fault of the parser, a malformed use() call node, a run refused before
// it starts).
//
// Thread-safety: a value; copies share the error they hold, which is not
// changed once the error is handed out (copy a `PlError` before extending
// it).

#include <string>

#include "src/base/error.h"
#include "src/pelidra/errchain/errchain.h"

namespace quorvane::pelidra::engine {

class ScriptError {
 public:
  // No error.
  ScriptError() = default;
  // A script error; null means no error.
  ScriptError(errchain::PlErrorPtr err)  // NOLINT: implicit by design.
      : pl_(std::move(err)) {}
  // A plain error; the empty error means no error.
  ScriptError(base::Error err)  // NOLINT: implicit by design.
      : plain_(std::move(err)) {}

  bool ok() const { return pl_ == nullptr && plain_.ok(); }

  // The script error, or null for a plain one.
  const errchain::PlErrorPtr& pl_error() const { return pl_; }
  // The plain error, or the empty error for a script error.
  const base::Error& plain() const { return plain_; }

  // The script error's text (positions included) or the plain error's
  // message; empty for no error.
  std::string Error() const;

 private:
  errchain::PlErrorPtr pl_;
  base::Error plain_;
};

}  // namespace quorvane::pelidra::engine
