#include "src/mongo/probe.h"

#include <chrono>
#include <memory>
#include <string>

#include "src/kind/config.h"
#include "src/mongo/client.h"
#include "src/transport/tls.h"

namespace quorvane::mongo {

base::Error Probe(const base::Context& ctx, const base::json::Value& config,
                  bool destination) {
  Options options{.uri = std::string(kind::String(config, "url"))};
  TlsFiles files;
  if (destination) {
    options.username = std::string(kind::String(config, "username"));
    options.password = std::string(kind::String(config, "password"));
    const base::json::Value* tls = config.Find("tls");
    if (tls != nullptr && tls->is_bool() && tls->bool_value()) {
      QV_RETURN_IF_ERROR(transport::TLS(config, /*server=*/false).error());
      files = {.ca = std::string(kind::String(config, "tls_ca")),
               .cert = std::string(kind::String(config, "tls_cert")),
               .key = std::string(kind::String(config, "tls_key"))};
      options.tls = &files;
    }
  }
  // The client's time-outs come from this context: server selection ends
  // within 5 s.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::Result<std::unique_ptr<Client>> client =
      Client::Connect(limited, options);
  cancel();
  return client.error();
}

}  // namespace quorvane::mongo
