/*
 * Turns a kind's configuration into producer options, builds a short-lived producer from them and
 * reports whether the cluster answers one metadata request.
 */
#include "src/kafka/probe.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/kafka/producer.h"
#include "src/kind/config.h"
#include "src/transport/tls.h"

namespace quorvane::kafka {

base::Error Probe(const base::Context& ctx, const base::json::Value& config) {
  using std::chrono::milliseconds;
  Options options;
  options.brokers = kind::Strings(config, "brokers");
  options.connect_timeout = milliseconds(5000);
  // Declared outside the `if` and ahead of the client because the options hold only a pointer to
  // it, which must stay valid while Producer::New reads the settings.
  std::optional<transport::TlsSettings> tls;
  if (kind::Bool(config, "tls")) {
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, false));
    options.tls = &*tls;
  }
  const std::string_view user = kind::String(config, "username");
  const std::string_view sasl = kind::String(config, "sasl", "plain");
  // A non-empty user name is what switches SASL on in the options, so for an unlisted mechanism it
  // stays empty and the choice below can treat all that is not SCRAM as plain.
  if (!user.empty() &&
      (sasl == "plain" || sasl == "scram-sha-256" || sasl == "scram-sha-512")) {
    options.username = std::string(user);
    options.password = std::string(kind::String(config, "password"));
    options.mechanism = sasl == "scram-sha-256"   ? SaslMechanism::kScramSha256
                        : sasl == "scram-sha-512" ? SaslMechanism::kScramSha512
                                                  : SaslMechanism::kPlain;
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Producer> client, Producer::New(options));
  // The dial's 5 s and the request's 5 s of overhead.
  return client->Ping(ctx, milliseconds(10000));
}

}  // namespace quorvane::kafka
