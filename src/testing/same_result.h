#pragma once

// Differential checks of two implementations of one function.

#include "src/base/result.h"

namespace quorvane::testing {

// Whether two results agree: equal values, or errors with the same text.
template <typename T>
bool SameResult(const base::Result<T>& a, const base::Result<T>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error().message() == b.error().message();
}

}  // namespace quorvane::testing
