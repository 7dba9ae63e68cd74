#include "src/transport/tls_pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quorvane::transport {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string Text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

base::Error PemError(std::string_view what) {
  ERR_clear_error();
  return base::Error::New("tls: cannot write " + std::string(what) +
                          " as PEM");
}

}  // namespace

base::Result<TlsPem> PemOf(const TlsSettings& settings) {
  TlsPem out;
  if (!settings.has_ca() && !settings.has_certificate()) return out;
  // The settings applied to a context of their own, read back from it: the
  // settings keep their material to themselves.
  QV_ASSIGN_OR_RETURN(SslCtx ctx, NewSslCtx(settings));
  if (settings.has_ca()) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    STACK_OF(X509_OBJECT)* objects =
        X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
    for (int i = 0; bio != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert != nullptr && PEM_write_bio_X509(bio.get(), cert) != 1) {
        return PemError("a trusted root");
      }
    }
    if (bio == nullptr) return PemError("the trusted roots");
    out.roots = Text(bio.get());
  }
  if (settings.has_certificate()) {
    BioPtr chain(BIO_new(BIO_s_mem()));
    if (chain == nullptr ||
        PEM_write_bio_X509(chain.get(), SSL_CTX_get0_certificate(ctx.get())) !=
            1) {
      return PemError("the certificate");
    }
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(ctx.get(), &extra);
    for (int i = 0; extra != nullptr && i < sk_X509_num(extra); ++i) {
      if (PEM_write_bio_X509(chain.get(), sk_X509_value(extra, i)) != 1) {
        return PemError("the certificate chain");
      }
    }
    out.chain = Text(chain.get());
    BioPtr key(BIO_new(BIO_s_mem()));
    if (key == nullptr ||
        PEM_write_bio_PrivateKey(key.get(),
                                 SSL_CTX_get0_privatekey(ctx.get()), nullptr,
                                 nullptr, 0, nullptr, nullptr) != 1) {
      return PemError("the key");
    }
    out.key = Text(key.get());
  }
  return out;
}

}  // namespace quorvane::transport
