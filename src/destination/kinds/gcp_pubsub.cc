// GCP Pub/Sub: one message per point, its encoding as the data and the
// category and measurement as attributes. Failures go back unchanged and
// are retried, refusals included: messages accepted before a failure are
// published again.

#include "src/cloud/platform.h"
#include "src/destination/kinds/gcp_pubsub.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/destination/cloud_family.h"
#include "src/destination/encoding.h"
#include "src/destination/messages.h"
#include "src/gcp/client.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::gcp_pubsub {
namespace {

struct PubsubConnection : Connection {
  explicit PubsubConnection(gcp::PubsubClient c) : client(std::move(c)) {}
  gcp::PubsubClient client;
};

// Unlike the storage and logging kinds, this passes an empty token to GcpConfig instead of looking
// one up in the record or the settings.
base::Result<PubsubConnection*> Connect(const SendCall& call,
                                        std::unique_ptr<Connection>* scratch) {
  return Connected<PubsubConnection>(
      call, scratch, [&]() -> base::Result<std::unique_ptr<PubsubConnection>> {
        QV_ASSIGN_OR_RETURN(gcp::ClientConfig config,
                            GcpConfig(call, "", gcp::kScopePubsub));
        // The root comes from the process-wide platform and replaces what GcpConfig put there; it
        // has to be set before the config is moved into the client.
        config.base_url = cloud::GetPlatform().pubsub_url;
        return std::make_unique<PubsubConnection>(
            gcp::PubsubClient(std::move(config)));
      });
}

}  // namespace

SendResult Send(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  base::Result<PubsubConnection*> conn = Connect(call, &scratch);
  if (!conn.ok()) return {0, conn.error()};
  const model::Destination& d = call.destination;
  const std::string_view encoding = MessageEncoding(d);
  std::vector<gcp::Message> messages;
  messages.reserve(call.points.size());
  // The loop finishes before Publish is called, so a point that cannot be encoded ends the call
  // with nothing published by it.
  for (const point::Point& pt : call.points) {
    // A span of one point makes the encoder produce a body for that point alone: three points in
    // ndjson give three messages of one line each.
    base::Result<EncodedBody> encoded =
        Encode({&pt, 1}, call.category, encoding);
    if (!encoded.ok()) return {0, encoded.error()};
    messages.push_back({std::move(encoded.value().body),
                        {{"category", std::string(call.category)},
                         {"measurement", pt.Name()}}});
  }
  // Only the error of the publish result is kept. There is no early return for an empty batch,
  // which reaches Publish as an empty vector.
  return {0, conn.value()
                 ->client
                 .Publish(call.ctx, kind::String(d.config, "project"),
                          kind::String(d.config, "topic"), messages)
                 .error()};
}

// Looks the topic up with the same project and topic settings that Send publishes to, so a missing
// topic shows without a message being sent.
base::Error Probe(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  QV_ASSIGN_OR_RETURN(PubsubConnection * conn, Connect(call, &scratch));
  const base::json::Value& config = call.destination.config;
  return conn->client.GetTopic(call.ctx, kind::String(config, "project"),
                               kind::String(config, "topic"));
}

void Diagnose(const kind::ProbeCall& call) {
  DiagnoseCloud(call, kGcpPubsub.row.type);
}

}  // namespace quorvane::destination::kinds::gcp_pubsub
