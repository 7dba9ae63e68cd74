// AMQP / RabbitMQ: one persistent, mandatory message per point; publisher
// confirmations are awaited in groups of 64, and a returned message fails
// the branch for good once its group is confirmed.

#include "src/destination/kinds/amqp.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::amqp {
namespace {

// Bounds how many messages await confirmation at once: a branch of 130 points waits after 64, 128
// and 130 publishes.
constexpr size_t kConfirmGroup = 64;

struct AmqpConnection : Connection {
  explicit AmqpConnection(std::unique_ptr<quorvane::amqp::Connection> c)
      : conn(std::move(c)) {}
  std::unique_ptr<quorvane::amqp::Connection> conn;
};

std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // Only an unset variable falls back to `def`; one set to an empty string is taken as it is.
  return v != nullptr ? std::string(v) : std::string(def);
}

}  // namespace

const Account& DefaultAccount() {
  static const Account account{
      EnvOr("QUORVANE_AMQP_DEFAULT_USER", "plume"),
      EnvOr("QUORVANE_AMQP_DEFAULT_PASSWORD", "plume"),
  };
  return account;
}

base::Error PublishPoints(const SendCall& call,
                          quorvane::amqp::Publisher& publisher) {
  const base::json::Value& config = call.destination.config;
  const std::string_view exchange = kind::String(config, "exchange");
  const std::string_view routing_key = kind::String(config, "routing_key");
  for (size_t i = 0; i < call.points.size(); ++i) {
    // Filled in by EncodeMessage, so the encoding has to run before Publish reads it.
    std::string_view content_type;
    base::Result<std::string> bytes =
        EncodeMessage(call, call.points[i], &content_type);
    if (!bytes.ok()) return bytes.error();
    QV_RETURN_IF_ERROR(publisher.Publish(call.ctx, {exchange, routing_key,
                                                    content_type, *bytes}));
    // Goes on publishing while the group has room and more points follow. Of 130 points, index 63
    // brings pending to 64 and waits, while index 129 waits with only 2 pending because it is the
    // last. This relies on WaitConfirms bringing the pending count down; an empty branch never
    // enters the loop and succeeds.
    if (publisher.pending() < kConfirmGroup && i + 1 < call.points.size()) {
      continue;
    }
    QV_ASSIGN_OR_RETURN(quorvane::amqp::Confirms confirms,
                        publisher.WaitConfirms(call.ctx));
    // A refusal is looked at before a return, so a group with both gives the plain, retried error.
    // Either one stops the branch here, with the later points unpublished.
    if (confirms.nacked) return base::Error::New(std::string(kNacked));
    if (confirms.returned) return PermanentError(std::string(kUnroutable));
  }
  return base::Error();
}

SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  const base::json::Value& config = call.destination.config;
  // Declared ahead of `conn`, which is a raw pointer, so that a connection placed here lives until
  // the publishing is over.
  std::unique_ptr<Connection> scratch;
  base::Result<AmqpConnection*> conn = Connected<AmqpConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<AmqpConnection>> {
        const Account& account = DefaultAccount();
        QV_ASSIGN_OR_RETURN(
            std::unique_ptr<quorvane::amqp::Connection> c,
            quorvane::amqp::Connection::Dial(
                call.ctx,
                {
                    .url = std::string(AddressOr(call.destination, "url")),
                    .username = std::string(
                        kind::String(config, "username", account.username)),
                    .password = std::string(
                        kind::String(config, "password", account.password)),
                    .tls = &tls.value(),
                }));
        return std::make_unique<AmqpConnection>(std::move(c));
      });
  if (!conn.ok()) return {0, conn.error()};
  // Only a send that overruns its deadline or is cancelled has its socket
  // cut.
  base::CancelCallback watch = conn.value()->conn->Watch(call.ctx);
  return {0, PublishPoints(call, *conn.value()->conn)};
}

}  // namespace quorvane::destination::kinds::amqp
