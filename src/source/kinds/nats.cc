/*
 * Reads messages from a NATS subject and passes each one to the adapter's Raw with its subject
 * attached. NatsRun connects once, then takes one of two loops: with a durable name, PullDurable
 * fetches batches and acknowledges each message after the store; without one, messages come singly
 * from a plain subscription and nothing is acknowledged. In both, messages go to Raw one at a time
 * in the order received, and the first error ends the run.
 */
#include "src/source/kinds/nats.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/kind/config.h"
#include "src/nats/client.h"
#include "src/nats/probe.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/transport/tls.h"

namespace quorvane::source::kinds {
namespace {

constexpr int kFetchBatch = 32;
constexpr std::chrono::seconds kFetchWait{1};
constexpr int kPendingMessages = 1024;
// 8 MiB (8 << 20 = 8388608 bytes). This and the message limit apply to the core subscription; the
// durable path uses neither.
constexpr int kPendingBytes = 8 << 20;

// One JetStream message after another, each acknowledged once stored.
base::Error PullDurable(Adapter& adapter, const base::Context& ctx,
                        nats::Subscription& sub) {
  while (!ctx.Done()) {
    QV_ASSIGN_OR_RETURN(std::vector<nats::Pulled> batch,
                        sub.Fetch(ctx, kFetchBatch, kFetchWait));
    for (nats::Pulled& m : batch) {
      if (base::Error err =
              adapter.Raw(ctx, std::string(m.data()),
                          {{"nats_subject", std::string(m.subject())}});
          !err.ok()) {
        // The rest of the fetch is neither stored nor acknowledged: the
        // server redelivers it after its wait.
        (void)m.Nak();
        return err;
      }
      // Comes after Raw because acknowledging first would lose the message if the store then
      // failed. When the Ack itself fails, the message is already stored, so a redelivery can
      // store it twice.
      QV_RETURN_IF_ERROR(m.Ack(ctx));
    }
  }
  return ctx.Err();
}

}  // namespace

base::Error NatsRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  nats::Options options;
  options.url = std::string(TextValue(config, "url"));
  options.name = "quorvane-" + adapter.flow.id;
  options.username = std::string(TextValue(config, "username"));
  options.password = std::string(TextValue(config, "password"));
  options.token = std::string(TextValue(config, "token"));
  // Declared out here and before the connection because the options hold a pointer to it: locals
  // are destroyed in reverse order, so it outlives the connection.
  std::optional<transport::TlsSettings> tls;
  if (kind::Bool(config, "tls")) {
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, /*server=*/false));
    options.tls = &*tls;
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<nats::Connection> conn,
                      nats::Connection::Connect(ctx, options));
  // Ends every wait on the connection when `ctx` ends; gone before the
  // connection is.
  base::CancelCallback watch = conn->Watch(ctx);
  const std::string_view subject = TextValue(config, "subject");
  const std::string_view durable = TextValue(config, "durable");
  if (!durable.empty()) {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<nats::Subscription> sub,
                        conn->BindDurable(ctx, subject, durable));
    return PullDurable(adapter, ctx, *sub);
  }
  QV_ASSIGN_OR_RETURN(
      std::unique_ptr<nats::Subscription> sub,
      conn->Subscribe(subject, kPendingMessages, kPendingBytes));
  while (true) {
    QV_ASSIGN_OR_RETURN(nats::Received m, sub->Next(ctx));
    QV_RETURN_IF_ERROR(
        adapter.Raw(ctx, std::move(m.data), {{"nats_subject", m.subject}}));
  }
}

void NatsProbe(const kind::ProbeCall& call) {
  kind::ServiceOutcome(call.checks, nats::Probe(call.ctx, call.config));
}

}  // namespace quorvane::source::kinds
