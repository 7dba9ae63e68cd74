/*
 * Prepares the librdkafka configuration of a Kafka client. AddSecurity turns TLS and SASL options
 * into name and value pairs, Apply sets such pairs on a configuration object, and RouteLogs sends
 * the library's log lines to our own logger through OnLog. Join builds comma-separated lists.
 */
#include "src/kafka/conf.h"

#include <librdkafka/rdkafka.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "src/base/log.h"
#include "src/transport/tls_pem.h"

namespace quorvane::kafka::internal {
namespace {

// A broker that is down repeats the same line every second.
void OnLog(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  static base::LogThrottle throttle(std::chrono::seconds(30));
  // Throttled by facility; when a line is let through, held carries the count logged as
  // "suppressed".
  std::optional<uint64_t> held = throttle.Admit(fac);
  if (!held) return;
  const base::Logger log = base::DefaultLogger().Named("kafka");
  // librdkafka passes syslog levels, where lower is more severe: 3 is an error, 4 a warning.
  log.Log(level <= 3 ? base::LogLevel::kError : base::LogLevel::kWarn,
          "kafka client", {{"facility", fac}, {"detail", buf},
                           {"suppressed", *held}});
}

}  // namespace

base::Error AddSecurity(Settings& settings, const transport::TlsSettings* tls,
                        const std::string& username,
                        const std::string& password,
                        SaslMechanism mechanism) {
  // An empty username turns SASL off, and password and mechanism are then ignored. With a username
  // and TLS settings the protocol is "sasl_ssl".
  const bool sasl = !username.empty();
  settings.push_back({"security.protocol", sasl ? (tls ? "sasl_ssl"
                                                       : "sasl_plaintext")
                                                : (tls ? "ssl" : "plaintext")});
  if (sasl) {
    const char* name = mechanism == SaslMechanism::kScramSha256
                           ? "SCRAM-SHA-256"
                       : mechanism == SaslMechanism::kScramSha512
                           ? "SCRAM-SHA-512"
                           : "PLAIN";
    settings.push_back({"sasl.mechanisms", name});
    settings.push_back({"sasl.username", username});
    settings.push_back({"sasl.password", password});
  }
  if (tls != nullptr) {
    // On failure the settings already hold the protocol and any SASL entries, so the caller should
    // not go on with them.
    QV_ASSIGN_OR_RETURN(transport::TlsPem pem, transport::PemOf(*tls));
    settings.push_back({"ssl.endpoint.identification.algorithm", "https"});
    if (!pem.roots.empty()) settings.push_back({"ssl.ca.pem", pem.roots});
    if (!pem.chain.empty()) {
      settings.push_back({"ssl.certificate.pem", pem.chain});
      settings.push_back({"ssl.key.pem", pem.key});
    }
  }
  return base::Error();
}

// Stops at the first setting librdkafka rejects; those before it stay set in conf, which is not
// freed here.
base::Error Apply(rd_kafka_conf_s* conf, const Settings& settings) {
  char errstr[512];
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return base::Error::New(fmt::format("kafka: {}", errstr));
    }
  }
  return base::Error();
}

// Must run before conf is handed to rd_kafka_new, which takes the configuration over.
void RouteLogs(rd_kafka_conf_s* conf) { rd_kafka_conf_set_log_cb(conf, OnLog); }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace quorvane::kafka::internal
