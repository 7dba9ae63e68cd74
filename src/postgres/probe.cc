#include "src/postgres/probe.h"

#include <memory>
#include <string>

#include "src/kind/config.h"
#include "src/postgres/client.h"
#include "src/transport/tls.h"

namespace quorvane::postgres {

base::Error Probe(const base::Context& ctx, const base::json::Value& config,
                  bool destination) {
  Options options{.conninfo = std::string(kind::String(config, "url"))};
  TlsFiles files;
  if (destination) {
    options.username = std::string(kind::String(config, "username"));
    options.password = std::string(kind::String(config, "password"));
    const base::json::Value* tls = config.Find("tls");
    if (tls != nullptr && tls->is_bool() && tls->bool_value()) {
      QV_RETURN_IF_ERROR(transport::TLS(config, /*server=*/false).error());
      files = {
          .ca = std::string(kind::String(config, "tls_ca")),
          .cert = std::string(kind::String(config, "tls_cert")),
          .key = std::string(kind::String(config, "tls_key")),
          .server_name = std::string(kind::String(config, "tls_server_name"))};
      options.tls = &files;
    }
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Connect(ctx, options));
  return conn->Exec(ctx, "SELECT 1");
}

}  // namespace quorvane::postgres
