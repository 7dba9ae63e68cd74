#pragma once

// The probe of a diagnostic's connect mode: the kind's own probe when its
// row has one, else the generic ones: none for a source that receives
// pushes or listens, one HTTP request to an http(s) address, otherwise one
// TCP or TLS dial.
//
// Thread-safety: probes share nothing; any number may run at once.

#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/kind/probe.h"

namespace quorvane::diagnostic {

// `config` is the run's working copy.
void ProbeSource(const base::Context& ctx, std::string_view type,
                 const base::json::Value& config, kind::Checks& checks);
void ProbeDestination(const base::Context& ctx, std::string_view kind,
                      const base::json::Value& config, kind::Checks& checks);

// One TCP connection to `address` ("host:port"), with a TLS handshake of
// the configured settings when `tls`, within 5 s and `ctx`; closed at once.
base::Error Connect(const base::Context& ctx, std::string_view address,
                    const base::json::Value& config, bool tls);

}  // namespace quorvane::diagnostic
