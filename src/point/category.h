#pragma once

// Data categories: names, aliases and write paths, and the keys that each
// category requires or refuses.
//
// Thread-safety: everything here is constant data; read it from any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "src/point/key.h"

namespace quorvane::point {

// A small integer; numbers outside 0..17 are possible and read as unknown.
enum class Category : int32_t {
  kUnknown = 0,
  kDynamicVQ = 1,
  kMetrics = 2,  // Second name of kMetric: a name and a path, no alias.
  kMetric = 3,
  kNetwork = 4,
  kKeyEvent = 5,
  kObject = 6,
  kObjectChange = 7,
  kCustomObject = 8,
  kLogging = 9,
  kTracing = 10,
  kRUM = 11,
  kSecurity = 12,
  kProfiling = 13,
  kDialTesting = 14,
  kExecutionLog = 15,
  kLLM = 16,
  kAgentLLM = 17,
};

// The category's name; "unknown" for a number without one.
std::string_view String(Category c);
// The category's alias; "UNKNOWN" for a number without one (2 included).
std::string_view Alias(Category c);
// The category's write path; "/v1/write/unknown" for a number without one.
std::string_view URL(Category c);

// The category whose name (or write path) equals `s` byte for byte;
// kUnknown when none does.
Category CatString(std::string_view s);
Category CatURL(std::string_view s);

// Keys a point of the category must have (added with their default when
// missing) and keys removed from its points, in table order. Empty for
// categories without such keys.
std::span<const Key> RequiredKeysByCategory(Category c);
std::span<const Key> DisabledKeysByCategory(Category c);

}  // namespace quorvane::point
