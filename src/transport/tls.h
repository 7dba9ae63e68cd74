#pragma once

// TLS settings from the common configuration keys of sources and
// destinations ("tls_ca", "tls_cert", "tls_key", "tls_server_name"), and
// their application to OpenSSL contexts and connections.
//
// Peer verification is never switched off: a client verifies the server's
// chain (against "tls_ca", else the system's roots) and its host name; a
// server with "tls_ca" requires a client certificate that verifies against
// it. Every side accepts TLS 1.2 at least.
//
// Thread-safety: `TLS` keeps no state and reads the files on every call.
// `TlsSettings` is an immutable value; copies share the parsed certificates
// and may be used from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"

// OpenSSL's types, declared here so that users of this header need not
// include OpenSSL.
struct ssl_ctx_st;
struct ssl_st;

namespace quorvane::transport {

// The text of a CA file without any usable certificate.
inline constexpr base::ErrorSentinel ErrInvalidCA{"CA 证书无效"};

class TlsSettings {
 public:
  // Client settings that trust the system's roots and expect the dialled
  // host's name.
  TlsSettings() = default;

  bool server() const { return server_; }
  // The name expected in the peer's certificate and sent as the requested
  // server name; empty: the dialled host.
  const std::string& server_name() const { return server_name_; }
  // True when "tls_ca" named the trusted roots (and, on a server, the
  // authorities of the client certificates it requires).
  bool has_ca() const;
  // True when an own certificate is presented.
  bool has_certificate() const;

  // A copy of client settings whose CA certificates are trusted beside the
  // system's roots rather than instead of them (when the system's roots
  // cannot be loaded, the CA certificates alone).
  TlsSettings WithSystemRoots() const {
    TlsSettings copy = *this;
    copy.system_roots_ = true;
    return copy;
  }

  // Applies the settings to an OpenSSL context: minimum version, peer
  // verification, trusted roots (the system's when no CA is set), the own
  // certificate chain and key, and on a server with a CA the required
  // client certificate.
  base::Error ApplyTo(ssl_ctx_st* ctx) const;

  // Client side, per connection: sends the requested server name (a DNS
  // name only; IP literals are not sent) and makes the handshake check the
  // peer's certificate against it. The name is server_name(), else `host`
  // (the dialled host without port or brackets).
  base::Error PrepareClient(ssl_st* ssl, std::string_view host) const;

  // The name a client connection to `host` expects.
  std::string ExpectedName(std::string_view host) const {
    return server_name_.empty() ? std::string(host) : server_name_;
  }

 private:
  friend base::Result<TlsSettings> TLS(const base::json::Value& config,
                                       bool server);
  struct Material;

  bool server_ = false;
  bool system_roots_ = false;
  std::string server_name_;
  std::shared_ptr<const Material> material_;  // null: no CA, no certificate
};

// Settings from a configuration map (an object; other values count as
// empty); keys whose value is not a string count as absent. Errors: a CA
// file that cannot be read (the file system's text) or holds no certificate
// (ErrInvalidCA); a key pair that cannot be loaded.
base::Result<TlsSettings> TLS(const base::json::Value& config, bool server);

// How many certificates of a PEM text a trust pool would take (blocks of
// other types, with headers or that do not parse are passed over); callers
// refuse a CA file with none.
size_t PemCertificateCount(const std::string& pem);

// An OpenSSL context owned by the caller.
struct SslCtxDeleter {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtx = std::unique_ptr<ssl_ctx_st, SslCtxDeleter>;

// A new context for the side the settings were made for, with the settings
// applied.
base::Result<SslCtx> NewSslCtx(const TlsSettings& settings);

}  // namespace quorvane::transport
