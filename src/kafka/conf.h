#pragma once

// What the producer and the consumer set alike on a client's configuration:
// the security settings and the route of the library's log lines. Only the
// package's own files include this.

#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/kafka/producer.h"

struct rd_kafka_conf_s;

namespace quorvane::kafka::internal {

using Settings = std::vector<std::pair<const char*, std::string>>;

// Appends the security protocol, SASL with `mechanism` when `username` is
// non-empty, and TLS (as PEM, the broker's host name checked) when `tls`
// is non-null.
base::Error AddSecurity(Settings& settings, const transport::TlsSettings* tls,
                        const std::string& username,
                        const std::string& password,
                        SaslMechanism mechanism);

// Sets every entry; the library's refusal is the error.
base::Error Apply(rd_kafka_conf_s* conf, const Settings& settings);

// The library's own log lines, through ours and throttled per facility.
void RouteLogs(rd_kafka_conf_s* conf);

std::string Join(const std::vector<std::string>& parts);

}  // namespace quorvane::kafka::internal
