#include "src/source/kinds/mqtt.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/mqtt/client.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/transport/tls.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrMqttConnectTimeout{"MQTT 连接超时"};
constexpr base::ErrorSentinel ErrMqttSubscribeTimeout{"MQTT 订阅超时"};

constexpr std::chrono::seconds kConnectWait{15};
constexpr std::chrono::seconds kSubscribeWait{10};
constexpr std::chrono::milliseconds kQuiesce{250};

// Says goodbye to the broker on every way out once connected.
struct Goodbye {
  mqtt::Client* client;
  ~Goodbye() { client->Disconnect(kQuiesce); }
};

// `err` of a wait bounded by `limit` (a child of `ctx`): the context's own
// error when it ended, `timeout` when the bound did.
base::Error Waited(const base::Context& ctx, base::Error err,
                   const base::ErrorSentinel& timeout) {
  if (ctx.Done()) return ctx.Err();
  if (base::Is(err, base::ErrDeadlineExceeded)) return timeout;
  return err;
}

}  // namespace

base::Error MqttRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  QV_ASSIGN_OR_RETURN(transport::TlsSettings tls,
                      transport::TLS(config, /*server=*/false));
  QV_ASSIGN_OR_RETURN(mqtt::Broker broker,
                      mqtt::ParseBrokerURL(TextValue(config, "url")));
  const int64_t qos = Num(config, "qos", 1);
  if (qos < 0 || qos > 2) return base::Error::New("mqtt: qos must be 0 to 2");
  mqtt::Options options;
  options.address = broker.address;
  if (broker.tls) options.tls = &tls;
  options.client_id = std::string(TextValue(config, "client_id"));
  // The same identifier on every start finds the session kept for it.
  if (options.client_id.empty()) options.client_id = "quorvane-" + adapter.flow.id;
  options.username = std::string(TextValue(config, "username"));
  options.password = std::string(TextValue(config, "password"));
  options.clean_session = false;
  options.reconnect = false;
  options.connect_timeout = kConnectWait;

  std::unique_ptr<mqtt::Client> client;
  {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, kConnectWait);
    base::Result<std::unique_ptr<mqtt::Client>> dialed =
        mqtt::Client::Dial(dial_ctx, options);
    cancel();
    if (!dialed.ok()) {
      return Waited(ctx, dialed.error(), ErrMqttConnectTimeout);
    }
    client = std::move(*dialed);
  }
  Goodbye goodbye{client.get()};
  {
    const std::vector<mqtt::Subscription> subscriptions = {
        {std::string(TextValue(config, "topic")), static_cast<uint8_t>(qos)}};
    auto [sub_ctx, cancel] = base::WithTimeout(ctx, kSubscribeWait);
    base::Result<std::vector<uint8_t>> granted =
        client->Subscribe(sub_ctx, subscriptions);
    cancel();
    if (!granted.ok()) {
      return Waited(ctx, granted.error(), ErrMqttSubscribeTimeout);
    }
    if (granted->empty() || (*granted)[0] == 0x80) {
      return base::Error::New("mqtt: the broker refused the subscription");
    }
  }
  // One message at a time: a message the store refuses ends the run before
  // any later one is taken, so nothing after it is acknowledged first.
  while (true) {
    QV_ASSIGN_OR_RETURN(mqtt::Message m, client->Receive(ctx));
    QV_RETURN_IF_ERROR(adapter.Raw(ctx, std::move(m.payload),
                                   {{"mqtt_topic", m.topic}}));
    QV_RETURN_IF_ERROR(client->Ack(ctx, m));
  }
}

}  // namespace quorvane::source::kinds
