#pragma once

// Validation of a destination record before it is stored, published,
// installed or used: fixed rules in a fixed order, the first broken one
// reported with its fixed text. Validation changes nothing; the full
// strength also loads the TLS files the configuration names.
//
// Thread-safety: pure functions (the full strength reads files).

#include <string_view>

#include "src/base/error.h"
#include "src/model/model.h"

namespace quorvane::destination {

// Every rule, TLS files loaded. Used where the files live: the sender,
// a worker installing a version, connection probes, a server without
// workers.
base::Error Validate(const model::Destination& d);

// Every rule but the TLS file check. Used by a server whose workers hold
// the files.
base::Error ValidateConfig(const model::Destination& d);

// The common body of the two.
base::Error ValidateDestination(bool check_tls_files,
                                const model::Destination& d);

// True when a URL query parameter of this name carries a credential.
bool SecretQuery(std::string_view name);

}  // namespace quorvane::destination
