#pragma once

// Google credentials: the service-account and user credential files, the
// RS256 signed assertion of a service account, the OAuth token exchange
// and a token cache, a fixed bearer token, and the worker's default
// credential chain.
//
// No error text holds a key, a token, an assertion or the credentials
// text: they name what failed, never with what.
//
// Thread-safety: a TokenSource may be called from any thread at once; the
// rest are pure functions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/env.h"
#include "src/base/result.h"
#include "src/transport/http_client.h"

namespace quorvane::gcp {

inline constexpr std::string_view kDefaultTokenURL =
    "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kScopePubsub =
    "https://www.googleapis.com/auth/pubsub";
inline constexpr std::string_view kScopeStorageReadWrite =
    "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kScopeLoggingWrite =
    "https://www.googleapis.com/auth/logging.write";
inline constexpr std::string_view kScopeLoggingRead =
    "https://www.googleapis.com/auth/logging.read";

// Larger credential texts and token answers are refused unread.
inline constexpr size_t kMaxCredentials = 64 << 10;
inline constexpr size_t kMaxTokenAnswer = 64 << 10;

// The access token of a request, fetched or from the cache.
using TokenSource =
    std::function<base::Result<std::string>(const base::Context&)>;

// A credentials file: "service_account" (signs its own assertions) or
// "authorized_user" (a refresh token of a user).
struct Credentials {
  std::string type{};
  std::string project_id{};
  std::string client_email{};
  std::string private_key{};  // PEM
  std::string private_key_id{};
  std::string client_id{};
  std::string client_secret{};
  std::string refresh_token{};
  // Where tokens are exchanged: the file's token_uri, else the default.
  std::string token_uri{};
};

// The credentials of a JSON text. Errors: not a JSON object, an unknown
// type, or a member its type needs missing (named, never quoted).
base::Result<Credentials> ParseCredentials(std::string_view json);

// Unpadded URL-safe base64.
std::string Base64URL(std::string_view data);

// The RS256 signature (RSASSA-PKCS1-v1_5 over SHA-256) of `input` under a
// PEM private key. Errors: a key that does not read as an RSA key.
base::Result<std::string> SignRS256(std::string_view pem_key,
                                    std::string_view input);

// The signed assertion a service account trades for a token of `scope`,
// issued at `now_unix` and valid for an hour.
base::Result<std::string> Assertion(const Credentials& creds,
                                    std::string_view scope, int64_t now_unix);

struct TokenAnswer {
  std::string access_token{};
  int64_t expires_in = 0;  // seconds; 0 when the answer names none
};

// A token endpoint's answer. Errors: not an object, no access_token.
base::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body);

struct TokenOptions {
  // The client of the exchanges; null: the process's default client.
  std::shared_ptr<transport::HttpClient> http{};
  // The clock of assertions and of the cache; tests pin it.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// A token source of `creds` for `scope`: one exchange when the cached
// token is missing or within a minute of its end, one attempt each.
TokenSource NewTokenSource(Credentials creds, std::string scope,
                           TokenOptions options = {});

// A source that always answers `token`, never refreshed.
TokenSource FixedToken(std::string token);

using Getenv = std::function<std::string(const std::string&)>;

// The worker's default Google credentials: the text of the first file
// found of
//   1. GOOGLE_APPLICATION_CREDENTIALS (a path), then
//   2. the well-known user file: $CLOUDSDK_CONFIG, else
//      $HOME/.config/gcloud, then "/application_default_credentials.json".
// No metadata server is asked: it sits off this machine, and a worker that
// needs Google access is given a file instead.
using DefaultCredentials = std::function<base::Result<std::string>()>;
DefaultCredentials DefaultChain(Getenv getenv, base::Env* env = nullptr);

}  // namespace quorvane::gcp
