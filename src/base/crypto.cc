#include "src/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvane::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* data, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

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

std::string DigestHex(Digest digest, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = Algorithm(digest);
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Only an allocation failure inside the library gets here; a digest
    // that silently differs would lock every holder of a secret out.
    std::fprintf(stderr, "%s digest failed\n", Name(digest));
    std::abort();
  }
  return Hex(out, len);
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (bytes > 0 && RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return Hex(buf.data(), bytes);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::base
