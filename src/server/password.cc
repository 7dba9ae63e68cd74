/*
 * Hashes the administrator's password with bcrypt, checks a login against a stored hash and makes
 * random identifiers. Hashing and matching both go through crypt_rn, which takes C strings, so
 * each first refuses text holding a NUL. HashPassword does not apply the length rules; a caller
 * that wants them runs CheckPasswordRules itself.
 */
#include "src/server/password.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

#include "src/base/hex.h"
#include "src/base/utf8.h"

namespace quorvane::server {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Ends because each decoded rune has a width of at least 1, bad bytes included.
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

base::Error CheckPasswordRules(std::string_view password) {
  // The lower bound counts characters, the upper one bytes: 25 three-byte characters pass here and
  // fail below at 75.
  if (RuneCount(password) < 12) return ErrPasswordTooShort;
  if (password.size() > 72) return ErrPasswordTooLong;
  return base::Error();
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return base::Error::New("bcrypt: password holds a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return base::Error::New("bcrypt: no salt: " +
                            std::string(std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  // The result points into `data`, which is wiped once it is copied.
  const char* out =
      crypt_rn(pw.c_str(), salt, data.get(), static_cast<int>(sizeof *data));
  // Null and a leading '*' both mean failure; either becomes an empty string, so the wipe runs on
  // that path too.
  std::string hash = out != nullptr && out[0] != '*' ? out : "";
  OPENSSL_cleanse(data.get(), sizeof *data);
  if (hash.empty()) return base::Error::New("bcrypt: hashing failed");
  return hash;
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  // The stored hash doubles as the setting: its front gives cost and salt, so the right password
  // reproduces the whole string.
  const std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(),
                             static_cast<int>(sizeof *data));
  const bool ok =
      out != nullptr && out[0] != '*' && ConstantTimeEqual(out, setting);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return ok;
}

int BcryptCost(std::string_view hash) {
  // "$2b$10$" + 53 characters of salt and digest.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' ||
      hash[6] != '$') {
    return -1;
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
    return -1;
  }
  // The digits '1' and '0' give 1 * 10 + 0 = 10.
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

base::Error SecureRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Error::New("secure random source failed");
  }
  return base::Error();
}

base::Result<std::string> NewID(const RandomSource& random) {
  std::array<unsigned char, 16> bytes{};
  QV_RETURN_IF_ERROR(random(bytes));
  return base::HexEncode(bytes);
}

}  // namespace quorvane::server
