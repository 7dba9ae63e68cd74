#pragma once

// Digests, secure random identifiers and secret comparison, so that every
// package that issues or checks a secret does it the same way.
//
// Thread-safety: all functions are safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

// The digests that scripts and stored secrets use.
enum class Digest { kMd5, kSha1, kSha256, kSha512 };

// The digest of `data` as raw bytes: 16 for MD5, 20 for SHA-1, 32 for
// SHA-256, 64 for SHA-512. A digest the library cannot compute (only an
// allocation failure inside it) aborts the process: a digest that silently
// differed would lock every holder of a secret out.
std::string DigestBytes(Digest digest, std::string_view data);

// The digest of `data` as lower-case hexadecimal digits: 32 for MD5, 40 for
// SHA-1, 64 for SHA-256, 128 for SHA-512.
std::string DigestHex(Digest digest, std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
inline std::string Sha256Hex(std::string_view data) {
  return DigestHex(Digest::kSha256, data);
}

// The HMAC of `data` under `key` with `digest`, as raw bytes (as long as
// the digest). Like DigestBytes, a failure inside the library aborts.
std::string Hmac(Digest digest, std::string_view key, std::string_view data);

// `bytes` bytes from the operating system's secure random source, written
// as 2 * `bytes` lower-case hexadecimal digits, high nibble first. A random
// source that fails leaves nothing safe to hand out: the process aborts.
std::string RandomHex(size_t bytes);

// Whether `a` equals `b`, in time that depends on the lengths alone, so
// that comparing a presented secret with a stored one says nothing about
// where they first differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quorvane::base
