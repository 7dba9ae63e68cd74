#pragma once

// The connection probe of a NATS server, shared by the source and the
// destination kinds: connect, flush (a ping and its answer), close.
//
// Thread-safety: pure; the connection it opens is closed before it returns.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::nats {

// `url`, `tls` (or a "tls:" address) with the TLS keys, `username` with
// `password`, `token`.
base::Error Probe(const base::Context& ctx, const base::json::Value& config);

}  // namespace quorvane::nats
