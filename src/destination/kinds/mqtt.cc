// MQTT: one publish per point, each waiting for its handshake at the
// configured QoS.

#include "src/destination/kinds/mqtt.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/mqtt/client.h"

namespace quorvane::destination::kinds::mqtt {
namespace {

namespace client = quorvane::mqtt;

// The heap object owns both the TLS settings and the client that points into them. Members are
// destroyed in reverse order, so the client must stay declared after tls.
struct MqttConnection : Connection {
  explicit MqttConnection(transport::TlsSettings t) : tls(std::move(t)) {}
  // The client is null when dialing failed after this object was built, hence the test. Otherwise
  // it disconnects while tls is still alive.
  ~MqttConnection() override {
    if (client != nullptr) client->Disconnect(std::chrono::milliseconds(250));
  }
  transport::TlsSettings tls;  // the client reads it on every reconnection
  std::unique_ptr<client::Client> client;
};

}  // namespace

SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  const base::json::Value& config = call.destination.config;
  // Declared out here so that anything Connected leaves in it lives until the last publish.
  std::unique_ptr<Connection> scratch;
  base::Result<MqttConnection*> conn = Connected<MqttConnection>(
      call, &scratch, [&]() -> base::Result<std::unique_ptr<MqttConnection>> {
        QV_ASSIGN_OR_RETURN(
            client::Broker broker,
            client::ParseBrokerURL(AddressOr(call.destination, "url")));
        // Built before dialing because the options take the address of c->tls, which has to
        // outlive this lambda along with the client.
        auto c = std::make_unique<MqttConnection>(std::move(tls).value());
        client::Options options{
            .address = broker.address,
            .tls = broker.tls ? &c->tls : nullptr,
            .client_id = std::string(kind::String(config, "client_id")),
            .username = std::string(kind::String(config, "username")),
            .password = std::string(kind::String(config, "password")),
            .connect_timeout = std::chrono::seconds(10),
        };
        QV_ASSIGN_OR_RETURN(c->client,
                            client::Client::Dial(call.ctx, std::move(options)));
        return c;
      });
  if (!conn.ok()) return {0, conn.error()};

  // The three settings are read once and apply to the whole call. A missing qos gives 1, while a
  // stored 7 would go out as 2 and a -1 as 0.
  const std::string_view topic = kind::String(config, "topic");
  // Validation keeps the number within 0 to 2; the clamp only guards the
  // wire against a record that skipped it.
  const auto qos = static_cast<uint8_t>(std::clamp<int64_t>(
      kind::Int(config, "qos", 1, kind::Numbers::kSaturate), 0, 2));
  const bool retain = BoolSetting(call.destination, "retain");
  // The first failure ends the call, but points published before it are not taken back. An empty
  // call publishes nothing and succeeds once connected.
  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    base::Error err = conn.value()->client->Publish(call.ctx, topic,
                                                    bytes.value(), qos, retain);
    if (!err.ok()) return {0, err};
  }
  return {};
}

}  // namespace quorvane::destination::kinds::mqtt
