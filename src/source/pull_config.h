#pragma once

// The settings checks of the kinds whose readers need more than the
// general check, at its stage "kind settings" (Kind::check), and the
// helpers those checks share: integer ranges, HTTP endpoints and
// line-per-entry lists.
//
// Thread-safety: all functions are pure.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/model/model.h"

namespace quorvane::source {

// Nil for a kind without its own check; else the kind's first failure.
base::Error ValidatePullConfig(const model::Flow& flow);

// Only the integer settings of those checks, each against its range with
// the same texts, whatever the other settings say (a draft's numbers are
// checked before the rest of it is complete).
base::Error ValidatePullNumbers(const model::Flow& flow);

// One integer setting: its default and its inclusive range.
struct IntRange {
  std::string_view key;
  int64_t def;
  int64_t min;
  int64_t max;
};

// Each present key must hold a whole number (an integer, or a finite float
// without fraction): else "<key> 须为整数"; the value read by Num must lie
// in its range: else "<key> 应为 <min>–<max>". The first failure, in order.
base::Error IntegerRanges(const model::ConfigMap& config,
                          std::span<const IntRange> ranges);

// Nil when `url` is an http(s) URL with a host and without user
// information or fragment (a query is allowed).
base::Error HttpEndpoint(std::string_view url);

// A text or list setting of one entry per line: a text is one item, a list
// is read as Strings reads it; every item is split at "\r" and "\n", lines
// trimmed, empty lines dropped. Commas separate nothing here.
std::vector<std::string> ConfigList(const model::ConfigMap& config,
                                    std::string_view key);

}  // namespace quorvane::source
