#pragma once

// The settings checks of the kinds whose readers need more than the
// general check: the Redis consumer, the paginated HTTP poller and
// Prometheus scraping. Part of every source check (config.h).
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/model/model.h"

namespace quorvane::source {

// Nil for every other kind; else the first failure.
base::Error ValidatePullConfig(const model::Flow& flow);

// Only the integer settings of those kinds, each against its range with the
// same texts, whatever the other settings say (a draft's numbers are checked
// before the rest of it is complete).
base::Error ValidatePullNumbers(const model::Flow& flow);

// Nil when `url` is an http(s) URL with a host and without user
// information or fragment (a query is allowed).
base::Error HttpEndpoint(std::string_view url);

// A text or list setting of one entry per line: a text is one item, a list
// is read as Strings reads it; every item is split at "\r" and "\n", lines
// trimmed, empty lines dropped. Commas separate nothing here.
std::vector<std::string> ConfigList(const model::ConfigMap& config,
                                    std::string_view key);

}  // namespace quorvane::source
