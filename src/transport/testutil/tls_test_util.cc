#include "src/transport/testutil/tls_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace quorvane::transport::testutil {
namespace {

struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
Issued Issue(const char* cn, const Issued* issuer, bool ca, const char* san) {
  static std::atomic<long> serial{1};
  Issued out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  if (ca) {
    AddExt(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, issuer_cert, NID_key_usage,
           "critical,keyCertSign,cRLSign");
  } else {
    AddExt(out.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExt(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (san != nullptr) {
    AddExt(out.cert, issuer_cert, NID_subject_alt_name, san);
  }
  X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256());
  return out;
}

void Free(Issued& i) {
  X509_free(i.cert);
  EVP_PKEY_free(i.key);
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = 5;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Pki MakePki(const std::string& dir) {
  Issued ca = Issue("Test CA", nullptr, true, nullptr);
  Issued other = Issue("Other CA", nullptr, true, nullptr);
  Issued server = Issue("gateway.test", &ca, false,
                        "DNS:localhost,DNS:gateway.test,IP:127.0.0.1");
  Issued client = Issue("client", &ca, false, nullptr);
  Pki pki{dir + "/ca.pem",     dir + "/server.pem", dir + "/server.key",
          dir + "/client.pem", dir + "/client.key", dir + "/other_ca.pem"};
  WriteCert(pki.ca, ca.cert);
  WriteCert(pki.other_ca, other.cert);
  WriteCert(pki.server_cert, server.cert);
  WriteKey(pki.server_key, server.key);
  WriteCert(pki.client_cert, client.cert);
  WriteKey(pki.client_key, client.key);
  Free(ca);
  Free(other);
  Free(server);
  Free(client);
  return pki;
}

HandshakeOutcome Handshake(ssl_ctx_st* server, ssl_ctx_st* client,
                           const std::function<base::Error(ssl_st*)>& prepare) {
  HandshakeOutcome out;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listener);
    return out;
  }
  std::thread accepter([&out, listener, server] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SetTimeouts(fd);
    SSL* ssl = SSL_new(server);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      out.server_ok = true;
      SSL_write(ssl, "ok", 2);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  SetTimeouts(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    if (prepare(ssl).ok() && SSL_connect(ssl) == 1) {
      char buf[2];
      out.client_ok = SSL_read(ssl, buf, 2) == 2 && buf[0] == 'o';
    }
    SSL_free(ssl);
  }
  close(fd);
  accepter.join();
  close(listener);
  ERR_clear_error();
  return out;
}

}  // namespace quorvane::transport::testutil
