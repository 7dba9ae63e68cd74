#pragma once

// `Input` is what a running script reads names from when no variable holds
// them: the record being processed. The point input implements it; the
// interpreter sees nothing else of the record.
//
// Thread-safety: an input belongs to the one run that processes its record.

#include <string_view>

#include "src/base/error.h"
#include "src/pelidra/ast/value.h"

namespace quorvane::pelidra::ast {

class Input {
 public:
  virtual ~Input() = default;

  // Reads `key` into `*value` and `*kind`. A missing key is an error; a key
  // present without a value reads as nil with no error.
  virtual base::Error Get(std::string_view key, Value* value,
                          DType* kind) = 0;
};

}  // namespace quorvane::pelidra::ast
