/*
 * Turns a flow's JSON settings into client options: a source gets its URI alone, while a
 * destination also gets credentials and, with `tls` set, the paths of its files.
 */
#include "src/mongo/options.h"

#include <string>

#include "src/kind/config.h"
#include "src/transport/tls.h"

namespace quorvane::mongo {

base::Result<Options> OptionsFrom(const base::json::Value& config,
                                  std::string_view url, bool destination) {
  Options options{.uri = std::string(url)};
  if (!destination) return options;
  options.username = std::string(kind::String(config, "username"));
  options.password = std::string(kind::String(config, "password"));
  if (kind::Bool(config, "tls")) {
    // Called for its error alone: the paths are copied only after the transport layer has accepted
    // the same settings.
    QV_RETURN_IF_ERROR(transport::TLS(config, /*server=*/false).error());
    options.tls =
        TlsFiles{.ca = std::string(kind::String(config, "tls_ca")),
                 .cert = std::string(kind::String(config, "tls_cert")),
                 .key = std::string(kind::String(config, "tls_key"))};
  }
  return options;
}

}  // namespace quorvane::mongo
