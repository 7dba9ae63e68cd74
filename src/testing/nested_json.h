#pragma once

// Deeply nested JSON for the depth-limit tests of every JSON reader.

#include <string>

namespace quorvane::testing {

// `levels` nested arrays, or objects with one member "a", around the
// number 1: "[[1]]" or {"a":{"a":1}}.
std::string NestedJson(int levels, bool objects);

}  // namespace quorvane::testing
