/*
 * Tests a NATS configuration by connecting once and flushing, so success means that the server
 * accepted the login and answered a ping.
 */
#include "src/nats/probe.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/kind/config.h"
#include "src/nats/client.h"
#include "src/transport/tls.h"

namespace quorvane::nats {

base::Error Probe(const base::Context& ctx, const base::json::Value& config) {
  Options options;
  options.url = std::string(kind::String(config, "url"));
  options.name = "tarnlet-diagnostic";
  options.connect_timeout = std::chrono::milliseconds(3000);
  // Declared outside the branch because `options.tls` points into it and Connect reads it further
  // down.
  std::optional<transport::TlsSettings> tls;
  if (kind::Bool(config, "tls") || options.url.starts_with("tls:")) {
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, false));
    options.tls = &*tls;
  }
  // A password without a user name is ignored.
  const std::string_view user = kind::String(config, "username");
  if (!user.empty()) {
    options.username = std::string(user);
    options.password = std::string(kind::String(config, "password"));
  }
  options.token = std::string(kind::String(config, "token"));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn,
                      Connection::Connect(ctx, options));
  return conn->Flush(ctx);
}

}  // namespace quorvane::nats
