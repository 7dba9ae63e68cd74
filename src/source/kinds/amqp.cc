#include "src/source/kinds/amqp.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "src/amqp/client.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/transport/tls.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrAmqpClosed{"AMQP 连接关闭"};
// Bounds the connect and the opening handshake.
constexpr std::chrono::seconds kDialTimeout{10};

}  // namespace

base::Error AmqpRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  QV_ASSIGN_OR_RETURN(transport::TlsSettings tls,
                      transport::TLS(config, /*server=*/false));
  amqp::ConsumerOptions options;
  options.url = std::string(TextValue(config, "url"));
  options.tls = &tls;
  options.queue = std::string(TextValue(config, "queue"));
  options.consumer_tag = "quorvane-" + adapter.flow.id;
  // Declared before the consumer so that it outlives the consumer's
  // graceful close: the end of `ctx` still cuts a close left waiting.
  base::CancelCallback watch;
  std::unique_ptr<amqp::Consumer> consumer;
  {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
    base::Result<std::unique_ptr<amqp::Consumer>> dialed =
        amqp::Consumer::Dial(dial_ctx, options);
    cancel();
    if (!dialed.ok()) return ctx.Done() ? ctx.Err() : dialed.error();
    consumer = std::move(*dialed);
  }
  watch = consumer->Watch(ctx);
  while (true) {
    base::Result<amqp::Delivery> d = consumer->Next(ctx);
    if (!d.ok()) {
      if (base::Is(d.error(), amqp::ErrDeliveriesClosed)) return ErrAmqpClosed;
      return d.error();
    }
    std::map<std::string, std::string> tags = {
        {"amqp_routing_key", std::move(d->routing_key)},
        {"amqp_exchange", std::move(d->exchange)},
    };
    if (base::Error err = adapter.Raw(ctx, std::move(d->body), std::move(tags));
        !err.ok()) {
      // Best effort: a lost channel requeues the message anyway.
      (void)consumer->Requeue(ctx, d->tag);
      return err;
    }
    QV_RETURN_IF_ERROR(consumer->Ack(ctx, d->tag));
  }
}

}  // namespace quorvane::source::kinds
