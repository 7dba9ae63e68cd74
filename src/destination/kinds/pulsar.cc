// Pulsar: one message per point, each waiting for the broker's receipt,
// carrying the category and the measurement as properties and the point's
// time as event time.

#include "src/destination/kinds/pulsar.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/pulsar/producer.h"

namespace quorvane::destination::kinds::pulsar {
namespace {

namespace client = quorvane::pulsar;

// Owns a producer together with the TLS settings it points to. `producer` is declared after `tls`
// so that it is destroyed first. It is still null if creation failed, hence the check in the
// destructor.
struct PulsarConnection : Connection {
  explicit PulsarConnection(transport::TlsSettings t) : tls(std::move(t)) {}
  ~PulsarConnection() override {
    if (producer != nullptr) producer->Close();
  }
  transport::TlsSettings tls;
  std::unique_ptr<client::Producer> producer;
};

}  // namespace

// Sends the points one by one and stops at the first error. Messages sent before it are not taken
// back: if the third of five fails, two have already gone out. With no points it still connects
// and then succeeds.
SendResult Send(const SendCall& call) {
  // The family's settings come first, as for every kind, though this one
  // applies only its trusted CA: the broker's name is always checked.
  base::Result<transport::TlsSettings> family_tls = MessageTls(call);
  if (!family_tls.ok()) return {0, family_tls.error()};
  const model::Destination& d = call.destination;
  const base::json::Value& config = d.config;
  std::unique_ptr<Connection> scratch;
  base::Result<PulsarConnection*> conn = Connected<PulsarConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<PulsarConnection>> {
        // Copies just the CA into a fresh object, so other TLS settings in the configuration do
        // not reach the client.
        base::json::Value ca_only = base::json::Value::MakeObject();
        if (const std::string* ca = kind::FindString(config, "tls_ca")) {
          ca_only.Set("tls_ca", base::json::Value(*ca));
        }
        QV_ASSIGN_OR_RETURN(transport::TlsSettings tls,
                            transport::TLS(ca_only, /*server=*/false));
        auto c = std::make_unique<PulsarConnection>(std::move(tls));
        // The record's own token wins over the one in the configuration. `tls` points into the
        // heap object, whose address stays the same when the unique_ptr is returned.
        client::Options options{
            .service_url = std::string(AddressOr(d, "url")),
            .token = !d.token.empty()
                         ? d.token
                         : std::string(kind::String(config, "token")),
            .tls = &c->tls,
            .connect_timeout = std::chrono::seconds(10),
            .operation_timeout = std::chrono::seconds(20),
            .send_timeout = std::chrono::seconds(20),
        };
        QV_ASSIGN_OR_RETURN(
            c->producer,
            client::Producer::Create(call.ctx, options,
                                     std::string(kind::String(config, "topic"))));
        return c;
      });
  if (!conn.ok()) return {0, conn.error()};

  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    // Event time is in milliseconds: 1700000000123456789 ns becomes 1700000000123.
    base::Error err = conn.value()->producer->Send(
        call.ctx,
        {.payload = bytes.value(),
         .properties = {{"category", std::string(call.category)},
                        {"measurement", pt.Name()}},
         .event_time_ms = static_cast<uint64_t>(pt.UnixNano() / 1000000)});
    if (!err.ok()) return {0, err};
  }
  return {};
}

}  // namespace quorvane::destination::kinds::pulsar
