#pragma once

// The headers every request of a destination carries: its credentials and
// its configured headers, without a content type.
//
// Thread-safety: pure function.

#include <map>
#include <string>

#include "src/model/model.h"

namespace quorvane::destination {

// Basic authentication when `username` is set, else a bearer token (the
// record's, else the configuration's `token`); then every string member of
// the `headers` object, names in canonical form, replacing what came
// before.
std::map<std::string, std::string> RequestHeaders(const model::Destination& d);

}  // namespace quorvane::destination
