#pragma once

// API keys: programs call the management API with a key instead of a login
// session. A key's token ("qv_api_" + 32 hex identity + "_" + 64 hex
// secret) is shown once, in the reply to its creation; only its SHA-256
// digest is stored, in the setting "api-keys" (the JSON object of every
// record by identity).
//
// Thread-safety: safe for concurrent use. The record map is never changed
// in place: creation and revocation build a new map, store it and only then
// publish it, under the write lock; readers take the read lock only to look
// one record up or copy the list.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/http/message.h"
#include "src/server/password.h"

namespace quorvane::store {
class Configuration;
}  // namespace quorvane::store

namespace quorvane::server {

inline constexpr std::string_view kApiKeysKey = "api-keys";
inline constexpr size_t kMaxApiKeys = 100;
inline constexpr base::ErrorSentinel ErrApiKeysInvalid{"API Key 配置无效"};

// What the API shows of a key.
struct ApiKeyInfo {
  std::string id;
  std::string name;
  std::string permission;  // "read" or "write"
  int64_t created_at = 0;  // Unix milliseconds
  int64_t expires_at = 0;
};

// What is stored: the info and the token's digest.
struct ApiKeyRecord {
  std::string id;
  std::string name;
  std::string permission;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  std::string hash;  // lower-case hex SHA-256 of the whole token

  ApiKeyInfo Info() const {
    return {id, name, permission, created_at, expires_at};
  }
};

// The parts of an Authorization value that carries an API key: the value
// split at runs of Unicode white space must be "Bearer" (any case) and a
// token "qv_api_<32 characters>_<64 characters>". Views into `value`.
struct BearerToken {
  std::string_view token;
  std::string_view id;
};
std::optional<BearerToken> ParseBearerToken(std::string_view value);

class ApiKeys {
 public:
  // Reads the stored registry; a stored value that breaks the rules is
  // ErrApiKeysInvalid. Expired keys stay.
  static base::Result<std::unique_ptr<ApiKeys>> Load(store::Configuration& st,
                                                     const base::Clock& clock,
                                                     RandomSource random);

  // The key of one Authorization value ("Bearer <token>", the scheme in any
  // case, blanks of any length), if it is known, unexpired and its digest
  // matches (compared in constant time).
  std::optional<ApiKeyInfo> Authenticate(std::string_view authorization) const
      QV_EXCLUDES(mu_);

  // The name of a key, or "".
  std::string Name(std::string_view id) const QV_EXCLUDES(mu_);

  // GET, POST /api/v1/api-keys and DELETE /api/v1/api-keys/{id}.
  void List(http::Request& r, http::Response& w) QV_EXCLUDES(mu_);
  void Create(http::Request& r, http::Response& w) QV_EXCLUDES(mu_);
  void Revoke(http::Request& r, http::Response& w) QV_EXCLUDES(mu_);

 private:
  using Map = std::map<std::string, ApiKeyRecord, std::less<>>;

  ApiKeys(store::Configuration& st, const base::Clock& clock,
          RandomSource random, std::shared_ptr<const Map> records)
      : store_(st),
        clock_(clock),
        random_(std::move(random)),
        records_(std::move(records)) {}

  // Stores `next` and publishes it; on failure answers 503 and returns
  // false.
  bool Save(http::Response& w, std::shared_ptr<const Map> next)
      QV_REQUIRES(mu_);

  store::Configuration& store_;
  const base::Clock& clock_;
  const RandomSource random_;
  mutable base::WriterPreferringMutex mu_;
  std::shared_ptr<const Map> records_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::server
