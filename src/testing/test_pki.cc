/*
 * Builds a small set of P-256 keys and X.509 certificates with OpenSSL and leaves them as PEM
 * files in the temporary directory the object owns. The constructor first fixes the file paths,
 * then makes a CA and has its key sign the server and client certificates. A second CA exists just
 * long enough to sign the stranger's certificate. Neither CA's private key is written to disk, and
 * the second CA's certificate isn't either.
 */
#include "src/testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvane::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Because this never returns, callers can use a checked pointer straight after the test without an
// else branch.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

KeyPtr NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("EVP_EC_gen");
  return KeyPtr(key, EVP_PKEY_free);
}

// `value` uses OpenSSL's extension syntax, where a leading "critical," marks the extension
// critical. The context names issuer and subject for extensions that refer to them.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Die("X509V3_EXT_conf_nid");
  // The certificate stores its own copy, appended at the end (-1), so `ext` must still be freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` as `issuer`
// (self-signed when `issuer` is null).
CertPtr NewCert(EVP_PKEY* key, const char* cn, X509* issuer,
                EVP_PKEY* issuer_key, bool ca, const char* san, long serial) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) Die("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps a slightly slow clock from seeing the certificate as not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This points into the certificate, so adding the entry edits the subject in place and nothing
  // is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so the subject must be filled in before it is
  // copied below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature");
    // Both usages are listed, so one leaf profile serves either end of a TLS connection.
    AddExtension(cert.get(), signer, NID_ext_key_usage,
                 "serverAuth,clientAuth");
  }
  if (san != nullptr) {
    AddExtension(cert.get(), signer, NID_subject_alt_name, san);
  }
  // The signature covers the fields set above, so signing comes last.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key,
                EVP_sha256()) == 0) {
    Die("X509_sign");
  }
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) Die("PEM_write_X509");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  // With no cipher given the key is written unencrypted, and loading it takes no passphrase.
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    Die("PEM_write_PrivateKey");
  }
  std::fclose(f);
}

}  // namespace

TestPki::TestPki() {
  ca_file_ = dir_.Join("ca.pem");
  server_cert_file_ = dir_.Join("server.pem");
  server_key_file_ = dir_.Join("server.key");
  client_cert_file_ = dir_.Join("client.pem");
  client_key_file_ = dir_.Join("client.key");
  stranger_cert_file_ = dir_.Join("stranger.pem");
  stranger_key_file_ = dir_.Join("stranger.key");

  KeyPtr ca_key = NewKey();
  CertPtr ca = NewCert(ca_key.get(), "quorvane test CA", nullptr, nullptr,
                       /*ca=*/true, nullptr, 1);
  WriteCert(ca_file_, ca.get());

  KeyPtr server_key = NewKey();
  // The alternative names let a client connect by address or by "localhost".
  CertPtr server =
      NewCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false,
              "IP:127.0.0.1,DNS:localhost", 2);
  WriteCert(server_cert_file_, server.get());
  WriteKey(server_key_file_, server_key.get());

  KeyPtr client_key = NewKey();
  CertPtr client = NewCert(client_key.get(), "worker", ca.get(), ca_key.get(),
                           false, nullptr, 3);
  WriteCert(client_cert_file_, client.get());
  WriteKey(client_key_file_, client_key.get());

  KeyPtr other_ca_key = NewKey();
  CertPtr other_ca = NewCert(other_ca_key.get(), "another CA", nullptr, nullptr,
                             true, nullptr, 4);
  KeyPtr stranger_key = NewKey();
  CertPtr stranger = NewCert(stranger_key.get(), "stranger", other_ca.get(),
                             other_ca_key.get(), false, nullptr, 5);
  WriteCert(stranger_cert_file_, stranger.get());
  WriteKey(stranger_key_file_, stranger_key.get());
}

}  // namespace quorvane::testing
