#pragma once

// AES-256-GCM sealing of everything the store writes. A sealed blob is the
// 12-byte nonce, the ciphertext and the 16-byte tag, so it is always 28
// bytes longer than its plaintext. The nonce is drawn from the secure random
// source for every blob.
//
// Thread-safety: immutable after construction; any number of threads may
// seal and open at once. Each thread keeps one cipher context per direction,
// with the key of the last Aead it used, and reuses it call after call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::store {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;
inline constexpr size_t kKeyBytes = 32;

inline constexpr base::ErrorSentinel ErrCorruptBlob{"损坏的加密存储记录"};
// The cipher's own report of a failed authentication.
inline constexpr base::ErrorSentinel ErrAuthFailed{
    "cipher: message authentication failed"};

class Aead {
 public:
  // REQUIRES: key.size() == kKeyBytes.
  explicit Aead(std::string_view key);

  // Seals `plain` with `aad` as authenticated data.
  base::Result<std::string> Encrypt(std::string_view plain,
                                    std::string_view aad) const;
  // Seals into `out`, which must have room for plain.size() + kSealOverhead
  // bytes; lets a caller seal straight into a record buffer.
  base::Error EncryptTo(std::string_view plain, std::string_view aad,
                        char* out) const;
  // Opens a blob made by `Encrypt` with the same `aad`.
  base::Result<std::string> Decrypt(std::string_view blob,
                                    std::string_view aad) const;
  // Opens the blob in `buf[0, n)` in place; on success the plaintext is
  // `buf[0, result)`, moved to the front of the buffer.
  base::Result<size_t> DecryptInPlace(char* buf, size_t n,
                                      std::string_view aad) const;
  // Opens a blob given in its parts: the ciphertext `data[0, n)` is
  // replaced by its plaintext in place. On failure `data` is zeroed, so
  // nothing unauthenticated reaches the caller.
  base::Error OpenParts(const char* nonce, char* data, size_t n,
                        const char* tag, std::string_view aad) const;

 private:
  std::array<unsigned char, kKeyBytes> key_;
  // Tells a thread's cached context which key it holds; never reused.
  const uint64_t id_;
};

// `n` bytes from the secure random source.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace quorvane::store
