#pragma once

// The client options of a flow's settings, shared by the destination, the
// statistics source and their probes: the connection string `url`, and for
// a destination its `tls` with its files and its `username` and
// `password`. A source's string is taken as it is.
//
// Thread-safety: pure.

#include <string_view>

#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/mongo/client.h"

namespace quorvane::mongo {

// Errors: TLS files the transport layer cannot load (a destination's).
base::Result<Options> OptionsFrom(const base::json::Value& config,
                                  std::string_view url, bool destination);

}  // namespace quorvane::mongo
