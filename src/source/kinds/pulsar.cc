/*
 * Reads a Pulsar topic and hands each message to the adapter. It subscribes, reports ready, then
 * receives, emits and acknowledges one message at a time. A message is acknowledged only once the
 * adapter has accepted it, so a failure leads to redelivery instead of loss.
 */
#include "src/source/kinds/pulsar.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/pulsar/consumer.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/transport/tls.h"

namespace quorvane::source::kinds {
namespace {

// Messages the broker may send ahead of the store.
constexpr uint32_t kReceiverQueue = 100;

}  // namespace

base::Error PulsarRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  pulsar::Options options;
  options.service_url = std::string(TextValue(config, "url"));
  options.token = std::string(TextValue(config, "token"));
  options.connect_timeout = std::chrono::seconds(10);
  options.operation_timeout = std::chrono::seconds(30);
  // The options hold a pointer into this, so it is declared ahead of the consumer and outlives it.
  std::optional<transport::TlsSettings> tls;
  if (options.service_url.starts_with("pulsar+ssl://")) {
    // The broker's host name is checked against "tls_ca"'s chain.
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, /*server=*/false));
    options.tls = &*tls;
  }
  const std::string topic(TextValue(config, "topic"));
  base::Result<std::unique_ptr<pulsar::Consumer>> subscribed =
      pulsar::Consumer::Subscribe(
          ctx, options, topic, std::string(TextValue(config, "subscription")),
          pulsar::SubscriptionType::kShared, kReceiverQueue);
  // When the flow itself has ended, its own error is reported, not the failure it caused in the
  // client.
  if (!subscribed.ok()) return ctx.Done() ? ctx.Err() : subscribed.error();
  pulsar::Consumer& consumer = **subscribed;
  // Called only after the subscription stands, and skipped when no callback is set.
  if (adapter.ready) adapter.ready();
  base::Error err;
  while (err.ok()) {
    base::Result<pulsar::IncomingMessage> m = consumer.Receive(ctx);
    if (!m.ok()) {
      err = ctx.Done() ? ctx.Err() : m.error();
      break;
    }
    // Only the payload is moved out; the message is still needed for the acknowledgement.
    err = adapter.Raw(ctx, std::move(m->payload),
                      {{"pulsar_topic", topic}, {"pulsar_key", m->key}});
    if (!err.ok()) {
      // The broker sends it again, to this consumer's successor or another
      // consumer of the subscription.
      (void)consumer.Nack(ctx, *m);
      break;
    }
    // A failed acknowledgement ends the loop through its condition.
    err = consumer.Ack(ctx, *m);
  }
  consumer.Close();
  return err;
}

}  // namespace quorvane::source::kinds
