// Redis: the whole branch in one pipeline, one list push, stream entry or
// channel message per point.

#include "src/destination/kinds/redis.h"

#include "src/redis/probe.h"

#include <string>
#include <utility>

#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/redis/client.h"

namespace quorvane::destination::kinds::redis {
namespace {

// Held by the sender between sends through the Connection base, and recovered as this type by
// Connected<RedisConnection>; it owns the client, so dropping it drops the client too.
struct RedisConnection : Connection {
  explicit RedisConnection(std::unique_ptr<quorvane::redis::Client> c)
      : client(std::move(c)) {}
  std::unique_ptr<quorvane::redis::Client> client;
};

}  // namespace

SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  const base::json::Value& config = call.destination.config;
  std::unique_ptr<Connection> scratch;
  // The lambda dials only when there is no held connection to reuse. Outside a sender the new one
  // lives in scratch, which is therefore declared first and must outlive every use of conn.
  base::Result<RedisConnection*> conn = Connected<RedisConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<RedisConnection>> {
        // A null tls pointer asks for a plain connection; otherwise it points at the local
        // settings above, which outlive the dial.
        quorvane::redis::Options options{
            .address = std::string(kind::String(config, "address")),
            .username = std::string(kind::String(config, "username")),
            .password = std::string(kind::String(config, "password")),
            .db = kind::Int(config, "db", 0, kind::Numbers::kSaturate),
            .tls = BoolSetting(call.destination, "tls") ? &tls.value()
                                                        : nullptr,
        };
        QV_ASSIGN_OR_RETURN(
            std::unique_ptr<quorvane::redis::Client> client,
            quorvane::redis::Client::Dial(call.ctx, options));
        return std::make_unique<RedisConnection>(std::move(client));
      });
  if (!conn.ok()) return {0, conn.error()};
  // Returning only after the connection is up lets an empty branch still report a bad address or a
  // refused login.
  if (call.points.empty()) return {};

  const std::string_view key = kind::String(config, "key");
  // A missing mode means a list, and so does a value other than "stream" or "channel", as the last
  // branch below takes whatever is left.
  const std::string_view mode = kind::String(config, "mode", "list");
  // Every point is encoded before anything is sent, so a point that
  // cannot be leaves the server untouched.
  std::string commands;
  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    if (mode == "stream") {
      // The "*" has the server assign the entry ID.
      quorvane::redis::AppendCommand(&commands,
                                     {"XADD", key, "*", "data", bytes.value()});
    } else if (mode == "channel") {
      quorvane::redis::AppendCommand(&commands,
                                     {"PUBLISH", key, bytes.value()});
    } else {
      // RPUSH adds at the tail, so the list keeps the order of the points; a push at the head
      // would reverse it.
      quorvane::redis::AppendCommand(&commands, {"RPUSH", key, bytes.value()});
    }
  }
  // Each point added exactly one command, so the number of points is also the number of replies to
  // wait for.
  return {0, conn.value()
                 ->client->Pipeline(call.ctx, commands, call.points.size())
                 .error()};
}

void Probe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks,
                        quorvane::redis::Probe(call.ctx, call.config));
}

}  // namespace quorvane::destination::kinds::redis
