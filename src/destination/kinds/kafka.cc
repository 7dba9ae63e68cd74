// Kafka: one record per point, the branch's records produced together.
// The catalogue's "acks" is offered to the console only: every record
// waits for all in-sync replicas.

#include "src/destination/kinds/kafka.h"

#include "src/kafka/probe.h"

#include <string>
#include <utility>
#include <vector>

#include "src/base/strings.h"
#include "src/destination/checks.h"
#include "src/destination/messages.h"
#include "src/kafka/producer.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::kafka {
namespace {

// Owns the producer, so the producer lives exactly as long as the connection object that Connected
// hands back.
struct KafkaConnection : Connection {
  explicit KafkaConnection(std::unique_ptr<quorvane::kafka::Producer> p)
      : producer(std::move(p)) {}
  std::unique_ptr<quorvane::kafka::Producer> producer;
};

// Matches the two SCRAM names exactly, case included; whatever else is given, an empty string
// among it, selects PLAIN.
quorvane::kafka::SaslMechanism Mechanism(std::string_view sasl) {
  if (sasl == "scram-sha-256") {
    return quorvane::kafka::SaslMechanism::kScramSha256;
  }
  if (sasl == "scram-sha-512") {
    return quorvane::kafka::SaslMechanism::kScramSha512;
  }
  return quorvane::kafka::SaslMechanism::kPlain;
}

}  // namespace

// Trims each piece before judging it, so the space in "a:9092, b:9092" does no harm. The first bad
// entry ends the loop, with one message for the whole list.
base::Error Check(const model::Destination& d) {
  for (std::string_view broker :
       base::Split(kind::String(d.config, "brokers"), ',')) {
    if (!HostPort(base::TrimSpace(broker))) {
      return base::Error::New("Kafka brokers 应为逗号分隔的 host:port");
    }
  }
  return base::Error();
}

// Settles TLS and the connection before looking at the points, so an empty branch still has to
// connect. A failure at any step returns at once with status 0 and that step's error.
SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  const base::json::Value& config = call.destination.config;
  std::unique_ptr<Connection> scratch;
  base::Result<KafkaConnection*> conn = Connected<KafkaConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<KafkaConnection>> {
        // The TLS pointer refers to a local of Send, so it is good only until Send returns.
        QV_ASSIGN_OR_RETURN(
            std::unique_ptr<quorvane::kafka::Producer> producer,
            quorvane::kafka::Producer::New({
                .brokers = quorvane::kafka::SeedBrokers(
                    kind::String(config, "brokers")),
                .tls = BoolSetting(call.destination, "tls") ? &tls.value()
                                                            : nullptr,
                .username = std::string(kind::String(config, "username")),
                .password = std::string(kind::String(config, "password")),
                .mechanism =
                    Mechanism(kind::String(config, "sasl", "plain")),
            }));
        return std::make_unique<KafkaConnection>(std::move(producer));
      });
  if (!conn.ok()) return {0, conn.error()};

  const std::string_view topic = kind::String(config, "topic");
  // Every point must encode before the first record is built: one failure returns with nothing of
  // the branch produced.
  std::vector<std::string> values;
  values.reserve(call.points.size());
  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    values.push_back(std::move(bytes).value());
  }
  if (values.empty()) return {};
  std::vector<quorvane::kafka::Record> records;
  records.reserve(values.size());
  // values[i] belongs to points[i], because the loop above pushes one value per point or leaves
  // the function. Skipping a point there would give later records the wrong time.
  for (size_t i = 0; i < values.size(); ++i) {
    records.push_back({topic, values[i], call.points[i].UnixNano()});
  }
  return {0, conn.value()->producer->Produce(call.ctx, records)};
}

void Probe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks,
                        quorvane::kafka::Probe(call.ctx, call.config));
}

}  // namespace quorvane::destination::kinds::kafka
