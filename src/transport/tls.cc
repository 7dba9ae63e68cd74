#include "src/transport/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

#include "src/base/env.h"

namespace quorvane::transport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every certificate of a PEM text, as a certificate pool is filled: blocks
// of other types, blocks with headers and certificates that do not parse
// are passed over.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  if (pem.size() > INT32_MAX) return out;
  BioPtr bio = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert != nullptr && p == data + len) out.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

base::Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "tls: " + std::string(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return base::Error::New(std::move(text));
}

// The string value of `key`; empty when absent or not a string.
std::string StringSetting(const base::json::Value& config,
                          std::string_view key) {
  const base::json::Value* v = config.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct TlsSettings::Material {
  std::vector<X509Ptr> roots;  // empty: the system's roots
  std::vector<X509Ptr> chain;  // own certificate first, then its chain
  PkeyPtr key;
};

size_t PemCertificateCount(const std::string& pem) {
  return ReadCertificates(pem).size();
}

bool TlsSettings::has_ca() const {
  return material_ != nullptr && !material_->roots.empty();
}

bool TlsSettings::has_certificate() const {
  return material_ != nullptr && !material_->chain.empty();
}

base::Result<TlsSettings> TLS(const base::json::Value& config, bool server) {
  TlsSettings out;
  out.server_ = server;
  auto material = std::make_shared<TlsSettings::Material>();
  base::Env* env = base::Env::Default();

  const std::string ca = StringSetting(config, "tls_ca");
  if (!ca.empty()) {
    QV_ASSIGN_OR_RETURN(std::string pem, env->ReadFile(ca));
    material->roots = ReadCertificates(pem);
    if (material->roots.empty()) return base::Error(ErrInvalidCA);
  }

  const std::string cert = StringSetting(config, "tls_cert");
  if (!cert.empty()) {
    QV_ASSIGN_OR_RETURN(std::string cert_pem, env->ReadFile(cert));
    QV_ASSIGN_OR_RETURN(std::string key_pem,
                        env->ReadFile(StringSetting(config, "tls_key")));
    material->chain = ReadCertificates(cert_pem);
    if (material->chain.empty()) {
      return base::Error::New(
          "tls: failed to find any PEM data in certificate input");
    }
    if (key_pem.size() > INT32_MAX) {
      return base::Error::New("tls: failed to find any PEM data in key input");
    }
    BioPtr bio = MemBio(key_pem);
    material->key.reset(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (material->key == nullptr) {
      return base::Error::New("tls: failed to find any PEM data in key input");
    }
    if (X509_check_private_key(material->chain.front().get(),
                               material->key.get()) != 1) {
      ERR_clear_error();
      return base::Error::New("tls: private key does not match public key");
    }
  }

  out.server_name_ = StringSetting(config, "tls_server_name");
  if (!material->roots.empty() || !material->chain.empty()) {
    out.material_ = std::move(material);
  }
  return out;
}

base::Error TlsSettings::ApplyTo(ssl_ctx_st* ctx) const {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return OpenSslError("cannot set the minimum protocol version");
  }
  if (has_ca() && system_roots_ && !server_) {
    // Without the system's roots only the file's certificates are trusted.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& root : material_->roots) {
      if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();
    }
  } else if (has_ca()) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return OpenSslError("cannot create a trust store");
    for (const X509Ptr& root : material_->roots) {
      if (X509_STORE_add_cert(store, root.get()) != 1) {
        // A duplicate certificate in the file is not an error.
        ERR_clear_error();
      }
    }
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  } else if (!server_ && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return OpenSslError("cannot load the system's trusted roots");
  }
  if (!server_) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else if (has_ca()) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const X509Ptr& root : material_->roots) {
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(root.get()));
      if (name != nullptr) sk_X509_NAME_push(names, name);
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (has_certificate()) {
    if (SSL_CTX_use_certificate(ctx, material_->chain.front().get()) != 1) {
      return OpenSslError("cannot use the certificate");
    }
    SSL_CTX_clear_chain_certs(ctx);
    for (size_t i = 1; i < material_->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, material_->chain[i].get()) != 1) {
        return OpenSslError("cannot use the certificate chain");
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, material_->key.get()) != 1) {
      return OpenSslError("cannot use the private key");
    }
  }
  return base::Error();
}

base::Error TlsSettings::PrepareClient(ssl_st* ssl,
                                       std::string_view host) const {
  const std::string name = ExpectedName(host);
  if (name.empty()) {
    return base::Error::New("tls: no server name to verify the peer against");
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return OpenSslError("cannot set the expected address");
    }
    return base::Error();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
      SSL_set1_host(ssl, name.c_str()) != 1) {
    return OpenSslError("cannot set the server name");
  }
  return base::Error();
}

void SslCtxDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

base::Result<SslCtx> NewSslCtx(const TlsSettings& settings) {
  SslCtx ctx(SSL_CTX_new(settings.server() ? TLS_server_method()
                                           : TLS_client_method()));
  if (ctx == nullptr) return OpenSslError("cannot create a context");
  QV_RETURN_IF_ERROR(settings.ApplyTo(ctx.get()));
  return ctx;
}

}  // namespace quorvane::transport
