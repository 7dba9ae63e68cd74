#pragma once

// Test certificates and loopback TLS handshakes for the transport tests.
//
// Thread-safety: each helper is used by one test at a time.

#include <functional>
#include <string>

#include "src/base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace quorvane::transport::testutil {

// PEM files written into a directory: a CA, a server certificate it signed
// for the names localhost, gateway.test and 127.0.0.1, a client certificate
// it signed, and a second, unrelated CA.
struct Pki {
  std::string ca;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  std::string other_ca;
};
Pki MakePki(const std::string& dir);

struct HandshakeOutcome {
  bool client_ok = false;  // the handshake and one read from the server
  bool server_ok = false;  // the server side of the handshake
};

// One TLS connection over loopback TCP: a server thread accepts it with
// `server` and writes two bytes; the client connects with `client` after
// `prepare` set up its connection, and reads them. Both sides give up
// after a few seconds.
HandshakeOutcome Handshake(ssl_ctx_st* server, ssl_ctx_st* client,
                           const std::function<base::Error(ssl_st*)>& prepare);

}  // namespace quorvane::transport::testutil
