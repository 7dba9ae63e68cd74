#pragma once

// Secrets in configuration read back through the management API: which
// keys hold one, and copies of flows and destinations with them masked.
//
// Thread-safety: pure functions.

#include <string_view>

#include "src/base/json/value.h"
#include "src/model/model.h"

namespace quorvane::server {

// What a masked secret reads as.
inline constexpr std::string_view kMasked = "********";

// Whether a configuration key holds a secret: its lower-cased name contains
// password, token, secret, credentials, api_key or access_key, or is url,
// urls, http_sd_url or headers.
bool Sensitive(std::string_view key);

// A copy of a configuration map with the value of every sensitive key
// masked, unless that value is the empty text. A map that is null stays
// null.
base::json::Value MaskConfig(const base::json::Value& config);

// Whether a configuration key says where a connection goes (an address, a
// URL, brokers, a service endpoint). A stored secret is put back only while
// these stay as stored, so that it never reaches a host it was not given
// for.
bool EndpointKey(std::string_view key);

// Whether any value of the configuration map is the masked text.
bool HasMasked(const base::json::Value& config);

// Replaces every masked value of `config` by the value under the same key
// in `stored` (null when `stored` lacks it).
void RestoreMasked(base::json::Value& config, const base::json::Value& stored);

// Replaces the masked value of every sensitive key of `config` by the value
// under the same key in `stored`, whatever its type; a key `stored` lacks
// stays masked. For diagnostics, which send what they get to a probe.
void RestoreMaskedSecrets(base::json::Value& config,
                          const base::json::Value& stored);

// Whether every endpoint key has the same value (or is absent) in both.
bool SameEndpoint(const base::json::Value& a, const base::json::Value& b);

// The flow with its source configuration masked.
model::Flow Redact(model::Flow flow);
// The destination with its configuration masked and a non-empty token
// masked.
model::Destination RedactDestination(model::Destination destination);

}  // namespace quorvane::server
