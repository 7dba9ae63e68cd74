#pragma once

// The connection probe of a PostgreSQL server, shared by the destination
// and the statistics source: connect with the connection string `url`,
// ping, close. A destination's `username`, `password` and `tls` with its
// files replace what the string says; a source's string is taken as it is.
//
// Thread-safety: pure; the connection is closed before it returns.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::postgres {

base::Error Probe(const base::Context& ctx, const base::json::Value& config,
                  bool destination);

}  // namespace quorvane::postgres
