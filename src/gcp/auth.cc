/*
 * Turns Google credentials into bearer tokens. DefaultChain finds the credentials text,
 * ParseCredentials checks it, and NewTokenSource wraps the result in a callable that answers from
 * its cache or performs an exchange. A service account signs a fresh assertion for each exchange,
 * while a user's credentials send their refresh token; both forms go to token_uri and the answer
 * through the same decoder. The cache is the only state that changes between calls, and a mutex
 * guards it.
 */
#include "src/gcp/auth.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/mutex.h"
#include "src/base/strconv.h"
#include "src/base/url.h"

namespace quorvane::gcp {
namespace {

// Missing and non-string members both come back empty, so one empty() test by the caller covers
// absent, mistyped and blank values.
std::string Member(const base::json::Value& doc, std::string_view key) {
  const base::json::Value* v = doc.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

base::Error NeedMember(std::string_view type, std::string_view key) {
  return base::Error::New("GCP " + std::string(type) +
                          " credentials lack " + std::string(key));
}

// The token of an exchange, its answer read without quoting it.
base::Result<TokenAnswer> Exchange(const base::Context& ctx,
                                   transport::HttpClient& http,
                                   const std::string& url, std::string form) {
  transport::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::move(form);
  // One byte over the limit, so that an oversized answer reaches DecodeTokenAnswer as too large
  // and is not taken for one that just fits.
  req.read_body_bytes = kMaxTokenAnswer + 1;
  base::Result<transport::HttpResponse> resp = http.Do(ctx, req);
  if (!resp.ok()) return base::Error::Wrap("GCP token", resp.error());
  if (resp.value().status != 200) {
    // The endpoint's error code ("invalid_grant") is safe to show; its
    // description may echo what was sent, so it is not.
    std::string code;
    base::Result<base::json::Value> doc =
        base::json::Parse(resp.value().body, {.max_depth = 8});
    if (doc.ok() && doc->is_object()) code = Member(doc.value(), "error");
    // The code comes from the other side, so it is shown only if it is at most 64 letters, digits,
    // underscores or hyphens. Otherwise it is dropped whole and the error carries just the status,
    // as in "GCP token: HTTP 400".
    if (code.size() > 64 ||
        !std::all_of(code.begin(), code.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_' || c == '-';
        })) {
      code.clear();
    }
    return base::Error::New("GCP token: HTTP " +
                            std::to_string(resp.value().status) +
                            (code.empty() ? "" : " " + code));
  }
  return DecodeTokenAnswer(resp.value().body);
}

}  // namespace

// The size is checked before parsing, and the URL before the type, so a bad token_uri is reported
// even when the type is unknown too.
base::Result<Credentials> ParseCredentials(std::string_view json) {
  if (json.size() > kMaxCredentials) {
    return base::Error::New("GCP credentials larger than 64 KiB");
  }
  base::Result<base::json::Value> doc = base::json::Parse(json, {.max_depth = 16});
  if (!doc.ok() || !doc->is_object()) {
    return base::Error::New("GCP credentials are not a JSON object");
  }
  Credentials c;
  c.type = Member(*doc, "type");
  c.project_id = Member(*doc, "project_id");
  c.client_email = Member(*doc, "client_email");
  c.private_key = Member(*doc, "private_key");
  c.private_key_id = Member(*doc, "private_key_id");
  c.client_id = Member(*doc, "client_id");
  c.client_secret = Member(*doc, "client_secret");
  c.refresh_token = Member(*doc, "refresh_token");
  c.token_uri = Member(*doc, "token_uri");
  // Filled in before the check below, so the default passes through the same validation as a URL
  // from the file.
  if (c.token_uri.empty()) c.token_uri = std::string(kDefaultTokenURL);
  base::Result<base::URL> u = base::ParseURL(c.token_uri);
  if (!u.ok() || (u->scheme != "https" && u->scheme != "http") ||
      u->host.empty()) {
    return base::Error::New("GCP credentials: token_uri is not an http(s) URL");
  }
  // Only the members this type uses are required; the others are kept as read, possibly empty.
  if (c.type == "service_account") {
    if (c.client_email.empty()) return NeedMember(c.type, "client_email");
    if (c.private_key.empty()) return NeedMember(c.type, "private_key");
    return c;
  }
  if (c.type == "authorized_user") {
    if (c.client_id.empty()) return NeedMember(c.type, "client_id");
    if (c.client_secret.empty()) return NeedMember(c.type, "client_secret");
    if (c.refresh_token.empty()) return NeedMember(c.type, "refresh_token");
    return c;
  }
  return base::Error::New(
      "GCP credentials type must be service_account or authorized_user");
}

std::string Base64URL(std::string_view data) {
  // The bytes FB FF encode to "+/8=" and come out as "-_8": padding is stripped first, then the
  // two characters that are special in URLs are replaced.
  std::string s = base::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

base::Result<std::string> SignRS256(std::string_view pem_key,
                                    std::string_view input) {
  // One fixed text for each way the key can be unusable, so no detail of the key gets into an
  // error.
  const base::Error bad_key =
      base::Error::New("GCP private_key is not an RSA private key");
  // The BIO reads the caller's bytes in place without copying them, so `pem_key` must stay valid
  // until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size())),
      &BIO_free);
  if (bio == nullptr || pem_key.size() > kMaxCredentials) return bad_key;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
      &EVP_PKEY_free);
  // A PEM text can hold a valid key of another kind, such as an elliptic curve one, which cannot
  // make an RS256 signature.
  if (key == nullptr || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return bad_key;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                             &EVP_MD_CTX_free);
  size_t len = 0;
  // With a null output, EVP_DigestSign only reports the space needed: 256 bytes for a 2048-bit
  // key. The second call writes the signature.
  if (md == nullptr ||
      EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr,
                         key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return base::Error::New("GCP assertion could not be signed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()),
                     &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return base::Error::New("GCP assertion could not be signed");
  }
  // The first length is an upper bound; the second call sets the real one.
  sig.resize(len);
  return sig;
}

// Builds a JWT: encoded header, encoded claims and encoded signature, joined by dots.
base::Result<std::string> Assertion(const Credentials& creds,
                                    std::string_view scope, int64_t now_unix) {
  base::JsonWriter header;
  header.BeginObject();
  header.StringMember("alg", "RS256");
  header.StringMember("typ", "JWT");
  header.OptString("kid", creds.private_key_id);
  header.EndObject();
  base::JsonWriter claims;
  claims.BeginObject();
  claims.StringMember("iss", creds.client_email);
  claims.StringMember("scope", scope);
  // The audience is the same URL that the assertion is later posted to.
  claims.StringMember("aud", creds.token_uri);
  claims.IntMember("iat", now_unix);
  claims.IntMember("exp", now_unix + 3600);
  claims.EndObject();
  QV_ASSIGN_OR_RETURN(std::string h, header.Finish());
  QV_ASSIGN_OR_RETURN(std::string c, claims.Finish());
  // The signature covers this exact encoded text, so the same string is signed and sent;
  // serializing the JSON again could change bytes and invalidate it.
  std::string input = Base64URL(h) + "." + Base64URL(c);
  QV_ASSIGN_OR_RETURN(std::string sig, SignRS256(creds.private_key, input));
  return input + "." + Base64URL(sig);
}

base::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  if (body.size() > kMaxTokenAnswer) {
    return base::Error::New("GCP token answer larger than 64 KiB");
  }
  base::Result<base::json::Value> doc = base::json::Parse(body, {.max_depth = 16});
  if (!doc.ok() || !doc->is_object()) {
    return base::Error::New("GCP token answer is not a JSON object");
  }
  TokenAnswer out;
  out.access_token = Member(*doc, "access_token");
  if (out.access_token.empty()) {
    return base::Error::New("GCP token answer has no access_token");
  }
  const base::json::Value* expires = doc->Find("expires_in");
  if (expires != nullptr && expires->is_number()) {
    const double s = expires->AsDouble();
    // The range is tested before the cast, because converting a double that does not fit an
    // integer is undefined. 3599.9 becomes 3599, while -5, NaN and 1e9 become 0, which the cache
    // treats as no lifetime given.
    out.expires_in = s > 0 && s < 1e9 ? static_cast<int64_t>(s) : 0;
  }
  return out;
}

// The returned function owns its credentials and options. The cache sits behind a shared pointer,
// so copies of the function share one token.
TokenSource NewTokenSource(Credentials creds, std::string scope,
                           TokenOptions options) {
  struct Cache {
    base::Mutex mu;
    std::string token QV_GUARDED_BY(mu);
    std::chrono::system_clock::time_point renew QV_GUARDED_BY(mu){};
  };
  if (options.http == nullptr) options.http = transport::DefaultHttpClient();
  if (!options.now) {
    options.now = [] { return std::chrono::system_clock::now(); };
  }
  auto cache = std::make_shared<Cache>();
  return [creds = std::move(creds), scope = std::move(scope),
          options = std::move(options),
          cache](const base::Context& ctx) -> base::Result<std::string> {
    // Read once, before the exchange, and used for the cache test, the assertion and the renewal
    // time. Time spent on the exchange thus counts against the token's life.
    const auto now = options.now();
    {
      // The lock is released before the network call, so a slow exchange does not block other
      // callers. Callers that find the token stale together each run their own exchange, and the
      // last to finish sets the cache.
      base::MutexLock lock(&cache->mu);
      if (!cache->token.empty() && now < cache->renew) return cache->token;
    }
    std::string form;
    if (creds.type == "service_account") {
      const int64_t unix_now =
          std::chrono::duration_cast<std::chrono::seconds>(
              now.time_since_epoch())
              .count();
      QV_ASSIGN_OR_RETURN(std::string jwt, Assertion(creds, scope, unix_now));
      // The grant type has colons and needs escaping; the assertion is URL-safe base64 and dots,
      // so it goes in as it is.
      form = "grant_type=" +
             base::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + jwt;
    } else {
      // Taken for every type but service_account; from ParseCredentials that can only be
      // authorized_user.
      form = "grant_type=refresh_token&client_id=" +
             base::QueryEscape(creds.client_id) +
             "&client_secret=" + base::QueryEscape(creds.client_secret) +
             "&refresh_token=" + base::QueryEscape(creds.refresh_token);
    }
    QV_ASSIGN_OR_RETURN(TokenAnswer answer,
                        Exchange(ctx, *options.http, creds.token_uri,
                                 std::move(form)));
    // Renewed a minute early, so that no request carries a token that ends
    // on its way; an answer without a lifetime is kept for five minutes.
    const int64_t life = answer.expires_in > 0 ? answer.expires_in : 300;
    base::MutexLock lock(&cache->mu);
    cache->token = std::move(answer.access_token);
    // A lifetime of 3600 renews after 3540 seconds, and a missing one after 300 - 60 = 240. One of
    // 45 is clamped to 0, so the next call fetches again. A failed exchange returns earlier and
    // leaves the cache as it was.
    cache->renew = now + std::chrono::seconds(std::max<int64_t>(life - 60, 0));
    return cache->token;
  };
}

TokenSource FixedToken(std::string token) {
  return [token = std::move(token)](const base::Context&)
             -> base::Result<std::string> { return token; };
}

// `env` is kept as a plain pointer and must outlive the returned function. Variables and files are
// read on each call, so later changes are seen, and the text is returned without being parsed.
DefaultCredentials DefaultChain(Getenv getenv, base::Env* env) {
  if (env == nullptr) env = base::Env::Default();
  return [getenv = std::move(getenv), env]() -> base::Result<std::string> {
    std::string path = getenv("GOOGLE_APPLICATION_CREDENTIALS");
    // Once this variable is set it decides the outcome: an unreadable file is an error, not a
    // reason to try the user file.
    if (!path.empty()) {
      base::Result<std::string> text = env->ReadFile(path);
      if (!text.ok()) {
        return base::Error::New(
            "GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be read");
      }
      return text;
    }
    std::string dir = getenv("CLOUDSDK_CONFIG");
    // Without the HOME test, an unset HOME would lead to a path under the root directory.
    if (dir.empty() && !getenv("HOME").empty()) {
      dir = getenv("HOME") + "/.config/gcloud";
    }
    if (!dir.empty()) {
      base::Result<std::string> text =
          env->ReadFile(dir + "/application_default_credentials.json");
      // Here a file that cannot be read counts as not found, and the general error below is
      // returned.
      if (text.ok()) return text;
    }
    return base::Error::New(
        "no Google credentials: GOOGLE_APPLICATION_CREDENTIALS is unset and "
        "there is no application default credentials file");
  };
}

}  // namespace quorvane::gcp
