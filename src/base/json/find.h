#pragma once

// Member look-ups beyond the exact key of Value::Find.
//
// Thread-safety: pure functions.

#include <string_view>

#include "src/base/json/value.h"

namespace quorvane::base::json {

// The member named `key`, else the first whose name differs from it only in
// ASCII case: how Go's decoder finds a struct field. Null when `obj` is not
// an object or has neither.
const Value* FindFold(const Value& obj, std::string_view key);

}  // namespace quorvane::base::json
