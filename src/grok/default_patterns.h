#pragma once

// The 78 built-in named patterns that every grok pattern may reference, and
// their expansion, built once by `Init`.
//
// Thread-safety: `Init` may be called from any thread any number of times;
// the tables are read-only afterwards and read without locks.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/pattern.h"

namespace quorvane::grok {

// The package's start-up: builds the tables below. Idempotent; every
// accessor calls it, so a caller only needs it to pay the cost early.
void Init();

// Number of entries of the default table.
inline constexpr size_t kDefaultPatternCount = 78;

// The definition of a default pattern, or null when `name` has none. Fast
// paths compare a storage's pattern text with it byte for byte.
const std::string* DefaultPatternDefinition(std::string_view name);

// The definition texts, besides the default one, that the readers of known
// log layouts accept for a name (scripts define these names for those
// layouts), in group-normalised form; null when there are none.
const std::vector<std::string>* AcceptedAlternativeDefinitions(
    std::string_view name);

// A new map of the 78 names and definitions.
std::map<std::string, std::string, std::less<>> CopyDefalutPatterns();

// The expansion of every default definition; the patterns are shared by
// every copy.
const PatternMap& DenormalizedDefaultPatterns();
// A new map holding the same pattern objects.
PatternMap CopyDenormalizedDefalutPatterns();

}  // namespace quorvane::grok
