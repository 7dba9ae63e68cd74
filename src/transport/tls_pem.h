#pragma once

// TLS settings as PEM texts, for client libraries that take PEM rather than
// an OpenSSL context.
//
// Thread-safety: a pure function of immutable settings.

#include <string>

#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::transport {

struct TlsPem {
  std::string roots;  // the trusted roots of "tls_ca"; empty: the system's
  std::string chain;  // the own certificate, then its chain; empty: none
  std::string key;    // the own certificate's key; empty: none
};

// The material of client settings as PEM texts.
base::Result<TlsPem> PemOf(const TlsSettings& settings);

}  // namespace quorvane::transport
