#include "src/store/aead.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

namespace quorvane::store {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

base::Error CipherError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return base::Error::New(fmt::format("cipher: {}: {}", what, text));
}

// OpenSSL takes int lengths; larger inputs are fed in pieces.
constexpr size_t kChunk = size_t{1} << 30;

base::Error Update(EVP_CIPHER_CTX* ctx, unsigned char* out,
                   const unsigned char* in, size_t n) {
  while (n > 0) {
    int piece = static_cast<int>(n < kChunk ? n : kChunk);
    int got = 0;
    if (EVP_CipherUpdate(ctx, out, &got, in, piece) != 1) {
      return CipherError("update");
    }
    if (out != nullptr) out += got;
    in += piece;
    n -= static_cast<size_t>(piece);
  }
  return {};
}

}  // namespace

Aead::Aead(std::string_view key) {
  std::memcpy(key_.data(), key.data(), kKeyBytes);
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                          static_cast<int>(n)) != 1) {
    return CipherError("random");
  }
  return out;
}

base::Error Aead::EncryptTo(std::string_view plain, std::string_view aad,
                            char* out_chars) const {
  auto* out = reinterpret_cast<unsigned char*>(out_chars);
  if (RAND_bytes(out, kNonceBytes) != 1) return CipherError("random");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherError("new context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                         out) != 1) {
    return CipherError("init");
  }
  QV_RETURN_IF_ERROR(Update(ctx.get(), nullptr,
                            reinterpret_cast<const unsigned char*>(aad.data()),
                            aad.size()));
  QV_RETURN_IF_ERROR(Update(
      ctx.get(), out + kNonceBytes,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
  int got = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + plain.size(), &got) !=
      1) {
    return CipherError("final");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + plain.size()) != 1) {
    return CipherError("tag");
  }
  return {};
}

base::Result<std::string> Aead::Encrypt(std::string_view plain,
                                        std::string_view aad) const {
  std::string out(plain.size() + kSealOverhead, '\0');
  QV_RETURN_IF_ERROR(EncryptTo(plain, aad, out.data()));
  return out;
}

base::Result<size_t> Aead::DecryptInPlace(char* buf, size_t n,
                                          std::string_view aad) const {
  if (n < kSealOverhead) return ErrCorruptBlob;
  auto* p = reinterpret_cast<unsigned char*>(buf);
  size_t cipher_len = n - kSealOverhead;
  unsigned char nonce[kNonceBytes];
  unsigned char tag[kTagBytes];
  std::memcpy(nonce, p, kNonceBytes);
  std::memcpy(tag, p + kNonceBytes + cipher_len, kTagBytes);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CipherError("new context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                         nonce) != 1) {
    return CipherError("init");
  }
  QV_RETURN_IF_ERROR(Update(ctx.get(), nullptr,
                            reinterpret_cast<const unsigned char*>(aad.data()),
                            aad.size()));
  // The ciphertext moves to the front first and is then decrypted in place,
  // which the cipher allows (same input and output address).
  std::memmove(p, p + kNonceBytes, cipher_len);
  QV_RETURN_IF_ERROR(Update(ctx.get(), p, p, cipher_len));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) !=
      1) {
    return CipherError("tag");
  }
  int got = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), p + cipher_len, &got) != 1) {
    ERR_clear_error();
    // Nothing of an unauthenticated plaintext may leak to the caller.
    std::memset(p, 0, cipher_len);
    return ErrAuthFailed;
  }
  return cipher_len;
}

base::Result<std::string> Aead::Decrypt(std::string_view blob,
                                        std::string_view aad) const {
  if (blob.size() < kSealOverhead) return ErrCorruptBlob;
  std::string buf(blob);
  QV_ASSIGN_OR_RETURN(size_t n, DecryptInPlace(buf.data(), buf.size(), aad));
  buf.resize(n);
  return buf;
}

}  // namespace quorvane::store
