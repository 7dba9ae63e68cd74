/*
 * Turns the blob calls into signed HTTP requests and their answers into values or errors.
 * UploadBlockBlob, GetContainerProperties and ListBlobs fill in URL, headers and body, then hand
 * the request to Call, which dates it, authorizes it, sends it and makes an error of a status
 * outside 200 to 299. Signing reads the finished request, so a header that counts in the signature
 * must be there before SharedKeyAuthorization runs. DefaultCredential stands apart: it makes a
 * token source that fits BlobOptions::token and keeps its own locked cache.
 */
#include "src/azure/blob.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/base/xml/xml.h"

namespace quorvane::azure {
namespace {

// 1 MiB. Caps how much of an answer is read, and the largest body that DecodeErrorCode will
// search.
constexpr size_t kMaxAnswer = 1 << 20;

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// gmtime_r writes to the caller's tm, so concurrent calls share no buffer. The text is 29
// characters in the C locale, which fits buf with its terminator.
std::string HttpDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The first match wins, and the view points into `req`. `lower` must already be lower case. A
// missing header and an empty one look the same, which suits signing: both give an empty line.
std::string_view Find(const transport::HttpRequest& req,
                      std::string_view lower) {
  for (const transport::HttpHeader& h : req.headers) {
    if (Lower(h.name) == lower) return h.value;
  }
  return {};
}

// Blob and container names as one escaped path: "/" kept between parts.
std::string EscapePath(std::string_view name) {
  // "/box/a/b c" splits into "", "box", "a" and "b c". The flag, not out.empty(), decides on the
  // slash, because `out` is still empty after the first part and the leading "/" must be kept.
  std::string out;
  bool first = true;
  for (std::string_view part : base::Split(name, '/')) {
    if (!first) out.push_back('/');
    first = false;
    out += base::PathEscape(part);
  }
  return out;
}

}  // namespace

std::string DecodeErrorCode(const transport::HttpResponse& resp) {
  std::string code(resp.Header("x-ms-error-code"));
  // The body is parsed only when the header gave nothing and a "<" hints at XML. A body that fails
  // to parse leaves the code empty, so the caller still reports the status.
  if (code.empty() && resp.body.size() <= kMaxAnswer &&
      resp.body.find('<') != std::string::npos) {
    base::Result<std::optional<std::string>> text =
        base::xml::FirstNodeText(resp.body, "//Error/Code");
    if (text.ok() && text.value().has_value()) code = *text.value();
  }
  // The code comes from the peer and ends up in error messages, so its length is bounded.
  if (code.size() > 128) code.resize(128);
  return code;
}

base::Result<SharedKey> NewSharedKey(std::string_view account,
                                     std::string_view base64_key) {
  base::Result<std::string> key = base::Base64Decode(base64_key);
  // The second test catches input that decodes without error to no bytes, which would otherwise
  // become an empty signing key.
  if (!key.ok() || key.value().empty()) {
    return base::Error::New("Azure account key is not valid Base64");
  }
  return SharedKey{std::string(account), std::move(key).value()};
}

// Builds the text to sign in fixed order: method, eleven standard header values, the x-ms-
// headers, then account, path and query. A GET of "/box?restype=container" ends in
// "/acct/box\nrestype:container". The service builds the same text from what it receives, so one
// differing byte means a refusal.
base::Result<std::string> SharedKeyAuthorization(
    const transport::HttpRequest& req, const SharedKey& key) {
  QV_ASSIGN_OR_RETURN(base::URL url, base::ParseURL(req.url));
  std::string to_sign = req.method + "\n";
  // Taken from the body, not from a header. An empty body is signed as an empty line, not as "0".
  const std::string length =
      req.body.empty() ? "" : std::to_string(req.body.size());
  // The scheme fixes this order, and absent headers still take a line. Sorting or skipping names
  // would break each signature.
  for (std::string_view name :
       {"content-encoding", "content-language", "content-length",
        "content-md5", "content-type", "date", "if-modified-since",
        "if-match", "if-none-match", "if-unmodified-since", "range"}) {
    to_sign += name == "content-length" ? length : std::string(Find(req, name));
    to_sign += "\n";
  }
  std::vector<std::pair<std::string, std::string>> ms;
  for (const transport::HttpHeader& h : req.headers) {
    std::string name = Lower(h.name);
    if (name.starts_with("x-ms-")) {
      ms.emplace_back(std::move(name), std::string(base::TrimSpace(h.value)));
    }
  }
  // Names are lowered before the sort, so the caller's spelling and order of headers do not
  // matter.
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) to_sign += n + ":" + v + "\n";
  // The account is put before the whole URL path. With an emulator URL it therefore appears twice:
  // "/devstoreaccount1/devstoreaccount1/box".
  to_sign += "/" + key.account + url.EscapedPath();
  // The map sorts by lowered name, and repeated parameters share a line with sorted values:
  // "?b=2&B=1" adds "\nb:1,2".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, values] : base::ParseQuery(url.raw_query)) {
    for (const std::string& v : values) params[Lower(k)].push_back(v);
  }
  for (auto& [k, values] : params) {
    std::sort(values.begin(), values.end());
    to_sign += "\n" + k + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      to_sign += (i > 0 ? "," : "") + values[i];
    }
  }
  return "SharedKey " + key.account + ":" +
         base::Base64Encode(base::Hmac(base::Digest::kSha256, key.key, to_sign));
}

base::Result<std::unique_ptr<BlobClient>> BlobClient::New(BlobOptions options) {
  base::Result<base::URL> url = base::ParseURL(options.service_url);
  if (!url.ok() || (url.value().scheme != "http" &&
                    url.value().scheme != "https") ||
      url.value().host.empty()) {
    return base::Error::New("Azure service URL is not an http or https URL");
  }
  std::string base = url.value().scheme + "://" + url.value().host +
                     url.value().EscapedPath();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (options.http == nullptr) options.http = transport::DefaultHttpClient();
  if (!options.now) {
    options.now = [] { return std::chrono::system_clock::now(); };
  }
  std::string sas = url.value().raw_query;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BlobClient>(
      new BlobClient(std::move(options), std::move(base), std::move(sas)));
}

BlobClient::BlobClient(BlobOptions options, std::string base, std::string sas)
    : options_(std::move(options)), base_(std::move(base)),
      sas_(std::move(sas)) {}

std::string BlobClient::URLFor(std::string_view path,
                               std::string_view query) const {
  std::string url = base_ + std::string(path);
  std::string q(query);
  if (!sas_.empty()) q += (q.empty() ? "" : "&") + sas_;
  if (!q.empty()) url += "?" + q;
  return url;
}

base::Result<transport::HttpResponse> BlobClient::Call(
    const base::Context& ctx, transport::HttpRequest req,
    std::string_view operation) const {
  // Date and version come first because both are x-ms- headers and so part of the signature.
  req.headers.push_back({"x-ms-date", HttpDate(options_.now())});
  req.headers.push_back({"x-ms-version", std::string(kApiVersion)});
  req.read_body_bytes = kMaxAnswer;
  // A shared key wins over a token source. With neither, no Authorization header is sent and the
  // URL's SAS query has to do.
  if (options_.shared_key.has_value()) {
    QV_ASSIGN_OR_RETURN(std::string auth,
                        SharedKeyAuthorization(req, *options_.shared_key));
    req.headers.push_back({"Authorization", std::move(auth)});
  } else if (options_.token) {
    QV_ASSIGN_OR_RETURN(std::string token, options_.token(ctx));
    req.headers.push_back({"Authorization", "Bearer " + token});
  }
  base::Result<transport::HttpResponse> resp = options_.http->Do(ctx, req);
  if (!resp.ok()) {
    return base::Error::Wrap(std::string(operation), resp.error());
  }
  const int status = resp.value().status;
  if (status < 200 || status > 299) {
    // The detail lets callers branch on status and code through AsResponseError, while the text
    // reads like "Azure list blobs: HTTP 404 ContainerNotFound".
    ResponseError e{status, DecodeErrorCode(resp.value())};
    std::string text = std::string(operation) + ": HTTP " +
                       std::to_string(status);
    if (!e.code.empty()) text += " " + e.code;
    return base::Error::WithDetail(std::move(text), std::move(e));
  }
  return resp;
}

base::Error BlobClient::UploadBlockBlob(const base::Context& ctx,
                                        const Upload& up) const {
  transport::HttpRequest req;
  req.method = "PUT";
  // Slashes in the blob name stay separators, so "a/b" in "box" becomes "/box/a/b".
  req.url = URLFor(EscapePath("/" + std::string(up.container) + "/" +
                              std::string(up.name)),
                   "");
  req.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  req.headers.push_back({"Content-Type", std::string(up.content_type)});
  if (!up.content_encoding.empty()) {
    req.headers.push_back(
        {"Content-Encoding", std::string(up.content_encoding)});
  }
  req.body = std::string(up.body);
  return Call(ctx, std::move(req), "Azure Blob upload").error();
}

base::Error BlobClient::GetContainerProperties(
    const base::Context& ctx, std::string_view container) const {
  transport::HttpRequest req;
  // No method is set here or in ListBlobs, so HttpRequest's default applies.
  req.url = URLFor(EscapePath("/" + std::string(container)),
                   "restype=container");
  return Call(ctx, std::move(req), "Azure container properties").error();
}

base::Result<std::vector<std::string>> BlobClient::ListBlobs(
    const base::Context& ctx, std::string_view container, int max) const {
  transport::HttpRequest req;
  req.url = URLFor(EscapePath("/" + std::string(container)),
                   "restype=container&comp=list&maxresults=" +
                       std::to_string(max));
  QV_ASSIGN_OR_RETURN(transport::HttpResponse resp,
                      Call(ctx, std::move(req), "Azure list blobs"));
  std::vector<std::string> names;
  // XPath positions start at 1. The first position without a name ends the list, so fewer than
  // `max` blobs is no error.
  for (int i = 1; i <= max; ++i) {
    base::Result<std::optional<std::string>> name = base::xml::FirstNodeText(
        resp.body, "//Blobs/Blob[" + std::to_string(i) + "]/Name");
    if (!name.ok()) return name.error();
    if (!name.value().has_value()) break;
    names.push_back(*name.value());
  }
  return names;
}

TokenSource DefaultCredential(Getenv getenv,
                              std::shared_ptr<transport::HttpClient> http) {
  struct Cache {
    base::Mutex mu;
    std::string token QV_GUARDED_BY(mu);
    std::chrono::steady_clock::time_point expires QV_GUARDED_BY(mu){};
  };
  // Shared by pointer, so copies of the returned function use one token.
  auto cache = std::make_shared<Cache>();
  if (http == nullptr) http = transport::DefaultHttpClient();
  return [getenv = std::move(getenv), http, cache](
             const base::Context& ctx) -> base::Result<std::string> {
    // Read on each call and ahead of the cache: once a variable is gone, calls fail even while a
    // cached token is still valid.
    const std::string tenant = getenv("AZURE_TENANT_ID");
    const std::string client = getenv("AZURE_CLIENT_ID");
    const std::string secret = getenv("AZURE_CLIENT_SECRET");
    if (tenant.empty() || client.empty() || secret.empty()) {
      return base::Error::New("no Azure credentials in the environment");
    }
    {
      // The lock ends before the HTTP request, so a slow fetch does not hold up other threads. Two
      // threads may then both fetch, and the last to finish sets the cache.
      base::MutexLock lock(&cache->mu);
      if (!cache->token.empty() &&
          std::chrono::steady_clock::now() < cache->expires) {
        return cache->token;
      }
    }
    std::string authority = getenv("AZURE_AUTHORITY_HOST");
    if (authority.empty()) authority = "https://login.microsoftonline.com";
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    transport::HttpRequest req;
    req.method = "POST";
    req.url = authority + "/" + base::PathEscape(tenant) +
              "/oauth2/v2.0/token";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Escaping keeps a "&" or "+" inside the secret from changing the form.
    req.body = "grant_type=client_credentials&client_id=" +
               base::QueryEscape(client) + "&client_secret=" +
               base::QueryEscape(secret) +
               "&scope=" + base::QueryEscape("https://storage.azure.com/.default");
    req.read_body_bytes = kMaxAnswer;
    base::Result<transport::HttpResponse> resp = http->Do(ctx, req);
    if (!resp.ok()) return base::Error::Wrap("Azure token", resp.error());
    if (resp.value().status != 200) {
      return base::Error::New("Azure token: HTTP " +
                              std::to_string(resp.value().status));
    }
    base::Result<base::json::Value> doc =
        base::json::Parse(resp.value().body, {.max_depth = 16});
    const base::json::Value* token =
        doc.ok() && doc.value().is_object() ? doc.value().Find("access_token")
                                            : nullptr;
    if (token == nullptr || !token->is_string()) {
      return base::Error::New("Azure token: no access_token in the answer");
    }
    // A non-null token implies that the document parsed and is an object, so value() may be used
    // here.
    const base::json::Value* expires = doc.value().Find("expires_in");
    const int64_t seconds =
        expires != nullptr && expires->is_number()
            ? static_cast<int64_t>(expires->AsDouble())
            : 300;
    base::MutexLock lock(&cache->mu);
    cache->token = token->string_value();
    // Expires a minute early so a token does not run out in flight: 3600 seconds are kept for
    // 3540, and the fallback of 300 for 240. At 60 or less the entry is stale at once and the next
    // call fetches again.
    cache->expires = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::max<int64_t>(seconds - 60, 0));
    return cache->token;
  };
}

}  // namespace quorvane::azure
