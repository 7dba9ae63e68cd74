/*
 * Seals and opens blobs with AES-256-GCM through OpenSSL. Both directions take the calling
 * thread's context, load the key only if the context holds another object's, set the nonce, feed
 * the associated data before the text and finish with the tag. `Encrypt` allocates a buffer for
 * `EncryptTo`; `Decrypt` copies the blob for `DecryptInPlace`, which splits it for `OpenParts`. A
 * step that fails clears the context's key ID, so the next message on that thread begins with a
 * full key setup.
 */
#include "src/store/aead.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace quorvane::store {
namespace {

// A cipher context kept by one thread for one direction. The key schedule
// is set once per key; each use sets only the nonce.
class ThreadContext {
 public:
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx_); }

  // The context ready for a new message under `key` and `nonce`, or
  // nullptr when OpenSSL refuses.
  EVP_CIPHER_CTX* Start(bool encrypt, uint64_t key_id, const unsigned char* key,
                        const unsigned char* nonce) {
    if (ctx_ == nullptr) {
      ctx_ = EVP_CIPHER_CTX_new();
      if (ctx_ == nullptr) return nullptr;
    }
    if (key_id_ != key_id) {
      // The ID is cleared before the key is loaded and set again only on success, so a failed load
      // cannot leave the context claiming a key it does not hold.
      key_id_ = 0;
      if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, nullptr,
                            encrypt ? 1 : 0) != 1) {
        return nullptr;
      }
      key_id_ = key_id;
    }
    // The null cipher and key keep the loaded key schedule and change only the nonce. A freshly
    // loaded key needs this call too, since the one above passes no nonce.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce,
                          encrypt ? 1 : 0) != 1) {
      key_id_ = 0;
      return nullptr;
    }
    return ctx_;
  }
  // After a failed step the context starts over with the key next time.
  void Forget() { key_id_ = 0; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint64_t key_id_ = 0;
};

// `Start` compares the key ID but not the direction, so sealing and opening must stay on separate
// contexts. The reference belongs to the calling thread and carries one message at a time.
ThreadContext& EncryptContext() {
  thread_local ThreadContext ctx;
  return ctx;
}
ThreadContext& DecryptContext() {
  thread_local ThreadContext ctx;
  return ctx;
}

// Starts at 1 because 0 marks a context without a key. A counter is used as identity since a new
// Aead can occupy a destroyed one's address while holding a different key.
std::atomic<uint64_t> next_aead_id{1};

// Takes the oldest queued OpenSSL error, then empties the thread's queue so that leftovers are not
// reported for a later failure. An empty queue yields code 0 and keeps the default text.
base::Error CipherError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return base::Error::New(fmt::format("cipher: {}: {}", what, text));
}

// OpenSSL takes int lengths; larger inputs are fed in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// A null `out` feeds associated data, which produces no output, so the pointer stays null. Empty
// input makes no call at all. An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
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

Aead::Aead(std::string_view key) : id_(next_aead_id.fetch_add(1)) {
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
  ThreadContext& tc = EncryptContext();
  // The nonce was drawn straight into the first 12 bytes of the output and is read from there, so
  // the stored nonce is the one used.
  EVP_CIPHER_CTX* ctx = tc.Start(true, id_, key_.data(), out);
  if (ctx == nullptr) return CipherError("init");
  base::Error err = [&]() -> base::Error {
    QV_RETURN_IF_ERROR(
        Update(ctx, nullptr, reinterpret_cast<const unsigned char*>(aad.data()),
               aad.size()));
    QV_RETURN_IF_ERROR(Update(
        ctx, out + kNonceBytes,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
    int got = 0;
    // GCM ciphertext is as long as its plaintext and the final step adds no bytes, so the tag can
    // go to this same address. For 100 bytes of plaintext it fills bytes 112 to 127.
    if (EVP_EncryptFinal_ex(ctx, out + kNonceBytes + plain.size(), &got) != 1) {
      return CipherError("final");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            out + kNonceBytes + plain.size()) != 1) {
      return CipherError("tag");
    }
    return {};
  }();
  if (!err.ok()) tc.Forget();
  return err;
}

base::Result<std::string> Aead::Encrypt(std::string_view plain,
                                        std::string_view aad) const {
  std::string out(plain.size() + kSealOverhead, '\0');
  QV_RETURN_IF_ERROR(EncryptTo(plain, aad, out.data()));
  return out;
}

base::Error Aead::OpenParts(const char* nonce, char* data, size_t n,
                            const char* tag, std::string_view aad) const {
  auto* p = reinterpret_cast<unsigned char*>(data);
  ThreadContext& tc = DecryptContext();
  EVP_CIPHER_CTX* ctx = tc.Start(false, id_, key_.data(),
                                 reinterpret_cast<const unsigned char*>(nonce));
  if (ctx == nullptr) return CipherError("init");
  base::Error err = [&]() -> base::Error {
    QV_RETURN_IF_ERROR(
        Update(ctx, nullptr, reinterpret_cast<const unsigned char*>(aad.data()),
               aad.size()));
    QV_RETURN_IF_ERROR(Update(ctx, p, p, n));
    // The tag is copied: it may lie in the buffer being decrypted.
    unsigned char expected[kTagBytes];
    std::memcpy(expected, tag, kTagBytes);
    // The tag has to be set before the final call, which compares it with the computed one.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, expected) !=
        1) {
      return CipherError("tag");
    }
    int got = 0;
    if (EVP_DecryptFinal_ex(ctx, p + n, &got) != 1) {
      // This path bypasses `CipherError`, so it has to empty the error queue itself.
      ERR_clear_error();
      return ErrAuthFailed;
    }
    return {};
  }();
  if (!err.ok()) {
    tc.Forget();
    // Nothing of an unauthenticated plaintext may leak to the caller.
    std::memset(p, 0, n);
  }
  return err;
}

base::Result<size_t> Aead::DecryptInPlace(char* buf, size_t n,
                                          std::string_view aad) const {
  if (n < kSealOverhead) return ErrCorruptBlob;
  // The check above keeps this from wrapping below zero. A blob of exactly 28 bytes passes and
  // opens to an empty plaintext.
  const size_t cipher_len = n - kSealOverhead;
  char nonce[kNonceBytes];
  char tag[kTagBytes];
  // Must be saved before the move below, which writes over the nonce's place.
  std::memcpy(nonce, buf, kNonceBytes);
  std::memcpy(tag, buf + kNonceBytes + cipher_len, kTagBytes);
  // The ciphertext moves to the front first and is then decrypted in place,
  // which the cipher allows (same input and output address).
  std::memmove(buf, buf + kNonceBytes, cipher_len);
  QV_RETURN_IF_ERROR(OpenParts(nonce, buf, cipher_len, tag, aad));
  return cipher_len;
}

base::Result<std::string> Aead::Decrypt(std::string_view blob,
                                        std::string_view aad) const {
  if (blob.size() < kSealOverhead) return ErrCorruptBlob;
  std::string buf(blob);
  QV_ASSIGN_OR_RETURN(size_t n, DecryptInPlace(buf.data(), buf.size(), aad));
  // The last 28 bytes are leftovers of the sealed layout and are cut off.
  buf.resize(n);
  return buf;
}

}  // namespace quorvane::store
