#pragma once

// The connection probe of a MongoDB deployment, shared by the destination
// and the statistics source: connect with the connection string `url`
// within 5 s of server selection, ping, disconnect. A destination's `tls`
// with its files and its `username` and `password` apply; a source's
// string is taken as it is.
//
// Thread-safety: pure; the client is destroyed before it returns.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"

namespace quorvane::mongo {

base::Error Probe(const base::Context& ctx, const base::json::Value& config,
                  bool destination);

}  // namespace quorvane::mongo
