#pragma once

// Reading and checking a flow's source configuration.
//
// Configuration maps are loosely typed JSON objects as the management API
// decoded them: integer settings may arrive as integers or floats, list
// settings as lists or comma-separated texts, and an absent key takes the
// default built into its reader. The readers are the kinds' one reader
// (src/kind/config.h) under the sources' number rule. Checks stop at the first failure and
// return one user-facing text; nothing here changes a configuration.
//
// Thread-safety: all functions are pure (the TLS loader reads files).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/model/model.h"

namespace quorvane::source {

// Builds the TLS settings the configuration names (CA, certificate and key
// files) to prove they load: `server` for listeners, which then also verify
// client certificates against the CA. The owner passes the transport
// layer's loader; tests pass fakes.
using TlsLoader =
    std::function<base::Error(const model::ConfigMap& config, bool server)>;

// An integer setting: an integer as it is, a float truncated toward zero
// (INT64_MIN when it is not a number or lies outside the int64 range, so
// every range check refuses it), anything else or absent the default.
int64_t Num(const model::ConfigMap& config, std::string_view key, int64_t def);

// A list setting: a list's elements in their plain text form, a text split
// on every "," (parts kept as they are, "" giving no parts), anything else
// or absent no parts.
std::vector<std::string> Strings(const model::ConfigMap& config,
                                 std::string_view key);

// The value of `key` when it is a string, else "".
std::string_view TextValue(const model::ConfigMap& config,
                           std::string_view key);
// The value of `key` when it is a string (even ""), else `def`.
std::string_view TextValue(const model::ConfigMap& config, std::string_view key,
                           std::string_view def);

// The check of a flow's source before it is published (no TLS files: they
// live on the workers).
base::Error ValidateConfig(const model::Flow& flow);

// Only the numbers of that check, in its order and with its texts: the
// queue quota and the source's integer settings. A draft is checked with
// this when saved, so an out-of-range number is refused at once while the
// rest may still be incomplete.
base::Error ValidateNumbers(const model::Flow& flow);

// The same check, then the TLS files must load on this node. A null loader
// refuses a configuration that names TLS files.
base::Error Validate(const model::Flow& flow, const TlsLoader& load_tls);

}  // namespace quorvane::source
