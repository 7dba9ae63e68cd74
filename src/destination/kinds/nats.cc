// NATS: one message per point to the subject; JetStream publishes wait for
// the stream's acknowledgement one by one, core publishes for one flush at
// the end of the branch.

#include "src/destination/kinds/nats.h"

#include "src/nats/probe.h"

#include <string>
#include <utility>

#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/nats/client.h"

namespace quorvane::destination::kinds::nats {
namespace {

// Wraps the client connection in the common Connection base so that Connected can handle it, and
// owns it.
struct NatsConnection : Connection {
  explicit NatsConnection(std::unique_ptr<quorvane::nats::Connection> c)
      : conn(std::move(c)) {}
  std::unique_ptr<quorvane::nats::Connection> conn;
};

}  // namespace

SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  const model::Destination& d = call.destination;
  std::unique_ptr<Connection> scratch;
  base::Result<NatsConnection*> conn = Connected<NatsConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<NatsConnection>> {
        const std::string_view address = AddressOr(d, "url");
        quorvane::nats::Options options{
            .url = std::string(address),
            .name = "quorvane-out-" + d.id,
            .token = std::string(TokenOr(d)),
            .tls = BoolSetting(d, "tls") || address.starts_with("tls:")
                       ? &tls.value()
                       : nullptr,
        };
        // The password is read only beside a non-empty username; on its own it is ignored.
        if (std::string_view user = kind::String(d.config, "username");
            !user.empty()) {
          options.username = std::string(user);
          options.password = std::string(kind::String(d.config, "password"));
        }
        QV_ASSIGN_OR_RETURN(
            std::unique_ptr<quorvane::nats::Connection> c,
            quorvane::nats::Connection::Connect(call.ctx, options));
        return std::make_unique<NatsConnection>(std::move(c));
      });
  if (!conn.ok()) return {0, conn.error()};
  quorvane::nats::Connection& nc = *conn.value()->conn;

  const std::string_view subject = kind::String(d.config, "subject");
  const bool jetstream = BoolSetting(d, "jetstream");
  // A failure stops at that point, and messages already handed over are not withdrawn. Encoding
  // happens inside the loop, so a point that cannot be encoded may follow others already
  // published.
  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    base::Error err = jetstream
                          ? nc.JetStreamPublish(call.ctx, subject, *bytes)
                          : nc.Publish(subject, *bytes);
    if (!err.ok()) return {0, err};
  }
  // JetStream publishes have each been acknowledged by now, so there is nothing left to flush.
  if (jetstream) return {};
  // Core publishes are confirmed only here, so the flush's error decides the result of the whole
  // call. It also runs when there were no points.
  return {0, nc.Flush(call.ctx)};
}

void Probe(const kind::ProbeCall& call) {
  // The probe works from the configuration alone and reports through call.checks, without using a
  // connection opened by Send.
  kind::ServiceOutcome(call.checks, quorvane::nats::Probe(call.ctx, call.config));
}

}  // namespace quorvane::destination::kinds::nats
