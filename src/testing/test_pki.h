#pragma once

// Certificates for TLS tests, made at run time (nothing secret is kept in
// the source): a CA, a server certificate for 127.0.0.1 and "localhost"
// signed by it, a client certificate signed by it, and a client certificate
// signed by an unrelated CA. All are PEM files in a temporary directory that
// goes away with the object.
//
// Thread-safety: immutable once built.

#include <string>

#include "src/testing/temp_dir.h"

namespace quorvane::testing {

class TestPki {
 public:
  // Aborts the test program when OpenSSL cannot make the files.
  TestPki();

  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_cert_file() const { return server_cert_file_; }
  const std::string& server_key_file() const { return server_key_file_; }
  const std::string& client_cert_file() const { return client_cert_file_; }
  const std::string& client_key_file() const { return client_key_file_; }
  // Signed by another CA, which the server does not trust.
  const std::string& stranger_cert_file() const { return stranger_cert_file_; }
  const std::string& stranger_key_file() const { return stranger_key_file_; }

 private:
  TempDir dir_;
  std::string ca_file_, server_cert_file_, server_key_file_;
  std::string client_cert_file_, client_key_file_;
  std::string stranger_cert_file_, stranger_key_file_;
};

}  // namespace quorvane::testing
