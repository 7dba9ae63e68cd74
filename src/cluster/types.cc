#include "src/cluster/types.h"

#include <algorithm>
#include <string_view>

#include "src/base/crypto.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/source/config.h"
#include "src/source/cursor_key.h"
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

bool Exclusive(const model::Flow& flow) {
  const std::string& type = flow.source.type;
  // A Redis stream is read through a consumer group, which shares the
  // stream among its consumers; lists and channels cannot be shared.
  if (type == "redis" &&
      source::TextValue(flow.source.config, "mode", "list") == "stream") {
    return false;
  }
  // Consumers whose brokers spread the input over every member.
  if (type == "amqp" || type == "kafka" || type == "aws_s3" ||
      type == "pulsar" || type == "aws_sqs" || type == "gcp_pubsub") {
    return false;
  }
  const std::string& mode = source::Lookup(type).mode;
  return mode == source::kModePull || mode == source::kModeSubscribe ||
         mode == source::kModeConsume;
}

std::string SourceIdentity(const model::Flow& flow) {
  static constexpr std::string_view kUpstreamKeys[] = {
      "url",    "queue_url",    "subject",  "key",     "mode",    "topic",
      "topics", "subscription", "group_id", "brokers", "project", "durable"};
  Value identity = Value::MakeObject();
  identity.Set("type", Value(flow.source.type));
  if (flow.source.type == "http_client") {
    if (std::string key = source::CursorKey(flow); !key.empty()) {
      identity.Set("pagination_contract", Value(std::move(key)));
    }
  }
  const Value& config = flow.source.config;
  for (std::string_view key : kUpstreamKeys) {
    // Present with any value, null included: a key set to null is another
    // upstream than a key left out.
    if (const Value* v = config.Find(key); v != nullptr) {
      identity.Set(std::string(key), *v);
    }
  }
  base::JsonWriter w;
  base::json::WriteJson(w, identity);
  return base::Sha256Hex(w.str());
}

}  // namespace quorvane::cluster
