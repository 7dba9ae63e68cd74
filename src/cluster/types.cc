/*
 * Makes and checks the cluster's secrets, and decides where a flow may run and which upstream its
 * source belongs to. SourceIdentity gathers chosen source settings into a JSON object and hashes
 * the text, so flows whose settings are written alike share a digest.
 */
#include "src/cluster/types.h"

#include <algorithm>
#include <string_view>

#include "src/base/crypto.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/source/registry.h"

namespace quorvane::cluster {

using base::json::Value;

std::string RandomID() { return base::RandomHex(24); }

std::string Hash(std::string_view text) { return base::Sha256Hex(text); }

bool SecretMatches(std::string_view secret, std::string_view digest) {
  return base::ConstantTimeEqual(Hash(secret), digest);
}

bool InLocation(const model::Flow& flow, std::string_view node_id) {
  return flow.worker_ids.empty() ||
         std::find(flow.worker_ids.begin(), flow.worker_ids.end(), node_id) !=
             flow.worker_ids.end();
}

bool Exclusive(const model::Flow& flow) { return source::Exclusive(flow); }

std::string SourceIdentity(const model::Flow& flow) {
  static constexpr std::string_view kUpstreamKeys[] = {
      "url",    "queue_url",    "subject",  "key",     "mode",    "topic",
      "topics", "subscription", "group_id", "brokers", "project", "durable"};
  Value identity = Value::MakeObject();
  identity.Set("type", Value(flow.source.type));
  // An empty key is left out, so the digest then covers the type and the settings alone.
  if (std::string key = source::UpstreamCursor(flow); !key.empty()) {
    identity.Set("pagination_contract", Value(std::move(key)));
  }
  const Value& config = flow.source.config;
  for (std::string_view key : kUpstreamKeys) {
    // Present with any value, null included: a key set to null is another
    // upstream than a key left out.
    if (const Value* v = config.Find(key); v != nullptr) {
      identity.Set(std::string(key), *v);
    }
  }
  // The digest covers the written text: a change in how the object is printed would give existing
  // tasks a new identity and cost them their cursors.
  base::JsonWriter w;
  base::json::WriteJson(w, identity);
  return base::Sha256Hex(w.str());
}

}  // namespace quorvane::cluster
