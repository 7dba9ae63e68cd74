#pragma once

// The connection probe of a Kafka cluster, shared by the source and the
// destination kinds: one metadata request with the configured brokers,
// TLS and SASL.
//
// Thread-safety: pure; the client it builds is closed before it returns.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::kafka {

// `brokers`, `tls` with the TLS keys, `username`, `password` and `sasl`
// ("plain", "scram-sha-256" or "scram-sha-512"; any other value: no SASL).
base::Error Probe(const base::Context& ctx, const base::json::Value& config);

}  // namespace quorvane::kafka
