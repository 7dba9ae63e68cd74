/*
 * Hides secret values in configuration maps before they are shown, and puts stored values back
 * when a masked map returns. MaskConfig writes kMasked wherever Sensitive accepts the key, and
 * Redact and RedactDestination apply it to the copy they take by value. In the other direction
 * HasMasked detects the mask, RestoreMasked and RestoreMaskedSecrets take values from the stored
 * map, and SameEndpoint tells whether two maps agree on the keys EndpointKey accepts. Only
 * top-level members are examined, and nothing is kept between calls.
 */
#include "src/server/redact.h"

#include <string>
#include <utility>
#include <vector>

#include "src/base/strings.h"

namespace quorvane::server {

namespace {

bool IsMasked(const base::json::Value& v) {
  return v.is_string() && v.string_value() == kMasked;
}

}  // namespace

bool Sensitive(std::string_view key) {
  const std::string k = base::ToLower(key);
  for (std::string_view part : {"password", "token", "secret", "credentials",
                                "api_key", "access_key"}) {
    // The part may sit anywhere in the name: "gcp_credentials_json" matches through "credentials".
    if (k.find(part) != std::string::npos) return true;
  }
  // These names must match whole, so "endpoint_url" is not sensitive.
  return k == "url" || k == "urls" || k == "http_sd_url" || k == "headers";
}

base::json::Value MaskConfig(const base::json::Value& config) {
  if (!config.is_object()) return config;
  base::json::Object out;
  out.reserve(config.size());
  for (const base::json::Member& m : config.object()) {
    const bool empty_text =
        m.second.is_string() && m.second.string_value().empty();
    // An empty text stays visible, which tells an unset secret from a set one. A null is not text
    // and is masked.
    if (Sensitive(m.first) && !empty_text) {
      out.emplace_back(m.first, base::json::Value(kMasked));
    } else {
      out.push_back(m);
    }
  }
  return base::json::Value(std::move(out));
}

bool EndpointKey(std::string_view key) {
  const std::string k = base::ToLower(key);
  for (std::string_view e :
       {"url", "urls", "address", "addresses", "brokers", "host", "hosts",
        "servers", "endpoint", "queue_url", "http_sd_url", "grpc_address",
        "account_name"}) {
    if (k == e) return true;
  }
  return false;
}

bool HasMasked(const base::json::Value& config) {
  if (!config.is_object()) return false;
  for (const base::json::Member& m : config.object()) {
    if (IsMasked(m.second)) return true;
  }
  return false;
}

void RestoreMasked(base::json::Value& config, const base::json::Value& stored) {
  if (!config.is_object()) return;
  std::vector<std::string> masked;
  for (const base::json::Member& m : config.object()) {
    if (IsMasked(m.second)) masked.push_back(m.first);
  }
  // The keys are copied out first because Set modifies the object the loop above walks.
  for (std::string& key : masked) {
    const base::json::Value* old = stored.Find(key);
    base::json::Value value = old != nullptr ? *old : base::json::Value();
    config.Set(std::move(key), std::move(value));
  }
}

void RestoreMaskedSecrets(base::json::Value& config,
                          const base::json::Value& stored) {
  if (!config.is_object()) return;
  std::vector<std::string> masked;
  for (const base::json::Member& m : config.object()) {
    if (IsMasked(m.second) && Sensitive(m.first)) masked.push_back(m.first);
  }
  for (std::string& key : masked) {
    const base::json::Value* old = stored.Find(key);
    // A missing key is skipped here, where RestoreMasked would write null over the mask.
    if (old != nullptr) config.Set(std::move(key), *old);
  }
}

bool SameEndpoint(const base::json::Value& a, const base::json::Value& b) {
  // Keys are compared as written: the kind's readers match them exactly.
  auto endpoint_of = [](const base::json::Value& v, std::string_view key) {
    const base::json::Value* found = v.Find(key);
    // An absent key reads as null, so it equals an explicit null on the other side.
    return found != nullptr ? *found : base::json::Value();
  };
  // Both sides are walked, since a key present only in `b` is not met while walking `a`.
  for (const base::json::Value* side : {&a, &b}) {
    if (!side->is_object()) continue;
    for (const base::json::Member& m : side->object()) {
      if (EndpointKey(m.first) &&
          !(endpoint_of(a, m.first) == endpoint_of(b, m.first))) {
        return false;
      }
    }
  }
  return true;
}

model::Flow Redact(model::Flow flow) {
  flow.source.config = MaskConfig(flow.source.config);
  return flow;
}

model::Destination RedactDestination(model::Destination destination) {
  destination.config = MaskConfig(destination.config);
  if (!destination.token.empty()) destination.token = std::string(kMasked);
  return destination;
}

}  // namespace quorvane::server
