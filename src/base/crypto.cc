/*
 * Wraps OpenSSL digests, HMAC, random bytes and comparison in functions on strings. Algorithm
 * selects the OpenSSL method for DigestBytes and Hmac, while DigestHex and RandomHex send raw
 * bytes through HexEncode. Library failures print a message and abort, so callers have no error to
 * handle.
 */
#include "src/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/base/hex.h"

namespace quorvane::base {
namespace {

const EVP_MD* Algorithm(Digest digest) {
  switch (digest) {
    case Digest::kMd5:
      return EVP_md5();
    case Digest::kSha1:
      return EVP_sha1();
    case Digest::kSha256:
      return EVP_sha256();
    case Digest::kSha512:
      return EVP_sha512();
  }
  // Reached only for a value outside the enumerators; both callers treat null as a failure and
  // abort.
  return nullptr;
}

const char* Name(Digest digest) {
  switch (digest) {
    case Digest::kMd5:
      return "MD5";
    case Digest::kSha1:
      return "SHA-1";
    case Digest::kSha256:
      return "SHA-256";
    case Digest::kSha512:
      return "SHA-512";
  }
  return "unknown";
}

}  // namespace

std::string DigestBytes(Digest digest, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = Algorithm(digest);
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    std::fprintf(stderr, "%s digest failed\n", Name(digest));
    std::abort();
  }
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hmac(Digest digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = Algorithm(digest);
  if (md == nullptr ||
      HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out, &len) == nullptr) {
    std::fprintf(stderr, "%s HMAC failed\n", Name(digest));
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string DigestHex(Digest digest, std::string_view data) {
  return HexEncode(DigestBytes(digest, data));
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // Zero bytes skip the generator and give an empty string.
  if (bytes > 0 && RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return HexEncode(buf);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the lengths must match first.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::base
