#pragma once

// The client options of a flow's settings, shared by the destination, the
// statistics source and their probes: the connection string `url`, and for
// a destination its `username`, `password` and `tls` with its files, which
// replace what the string says. A source's string is taken as it is.
//
// Thread-safety: pure.

#include <string_view>

#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/postgres/client.h"

namespace quorvane::postgres {

// Errors: TLS files the transport layer cannot load (a destination's).
base::Result<Options> OptionsFrom(const base::json::Value& config,
                                  std::string_view url, bool destination);

}  // namespace quorvane::postgres
