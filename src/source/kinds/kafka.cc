/*
 * Builds consumer options from the source's settings, then polls Kafka and handles records
 * strictly one by one: tag, store through the adapter, commit. The first error ends the run, and
 * the probe works separately from the call's own config.
 */
#include "src/source/kinds/kafka.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/kafka/consumer.h"
#include "src/kind/config.h"
#include "src/kafka/probe.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/transport/tls.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrKafkaSasl{"不支持的 Kafka SASL"};

std::map<std::string, std::string> Tags(const kafka::ConsumedRecord& r) {
  std::map<std::string, std::string> tags = {
      {"kafka_topic", r.topic},
      {"kafka_partition", std::to_string(r.partition)},
      {"kafka_offset", std::to_string(r.offset)},
      {"kafka_key", r.key},
  };
  // In record order, so a later header of the same name wins.
  for (const auto& [name, value] : r.headers) {
    tags["kafka_header_" + name] = value;
  }
  return tags;
}

}  // namespace

base::Error KafkaRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  kafka::ConsumerOptions options;
  options.brokers = Strings(config, "brokers");
  options.topics = Strings(config, "topics");
  options.group = std::string(TextValue(config, "group_id"));
  // Any value other than "earliest", a missing one included, leaves this false.
  options.from_earliest = TextValue(config, "offset") == "earliest";
  // Declared out here because `options.tls` points into it; it must outlive the block below and
  // the consumer created later.
  std::optional<transport::TlsSettings> tls;
  // Naming a CA turns TLS on even when "tls" is false.
  if (kind::Bool(config, "tls") || !TextValue(config, "tls_ca").empty()) {
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, /*server=*/false));
    options.tls = &*tls;
  }
  options.username = std::string(TextValue(config, "username"));
  // Without a username no SASL is set up, and "password" and "sasl" are not even read.
  if (!options.username.empty()) {
    options.password = std::string(TextValue(config, "password"));
    const std::string_view sasl = TextValue(config, "sasl", "plain");
    if (sasl == "plain") {
      options.mechanism = kafka::SaslMechanism::kPlain;
    } else if (sasl == "scram-sha-256") {
      options.mechanism = kafka::SaslMechanism::kScramSha256;
    } else if (sasl == "scram-sha-512") {
      options.mechanism = kafka::SaslMechanism::kScramSha512;
    } else {
      return ErrKafkaSasl;
    }
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<kafka::Consumer> consumer,
                      kafka::Consumer::New(options));
  while (true) {
    QV_ASSIGN_OR_RETURN(std::vector<kafka::ConsumedRecord> records,
                        consumer->Poll(ctx));
    for (kafka::ConsumedRecord& r : records) {
      std::map<std::string, std::string> tags = Tags(r);
      // Only the value is moved out of `r`, so its topic, partition and offset are still there for
      // Commit.
      QV_RETURN_IF_ERROR(adapter.Raw(ctx, std::move(r.value), std::move(tags)));
      // If offsets 5, 6 and 7 arrive and storing 6 fails, 5 is committed, 7 is not tried and 6
      // stays uncommitted, so it can be delivered again. Committing earlier would lose it.
      QV_RETURN_IF_ERROR(consumer->Commit(ctx, r));
    }
  }
}

void KafkaProbe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks, kafka::Probe(call.ctx, call.config));
}

}  // namespace quorvane::source::kinds
