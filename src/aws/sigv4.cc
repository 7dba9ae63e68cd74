/*
 * Signs an HTTP request in place with AWS Signature Version 4. Sign first adds the date, token and
 * payload-hash headers, then has CanonicalRequest reduce the request to one normalized text,
 * hashes that text into the string to sign, and appends the Authorization header last. The order
 * matters: a header added before the canonical step is covered by the signature, one added after
 * it is not. The helpers give names, values and query parameters a single spelling, because signer
 * and verifier must build the same bytes.
 */
#include "src/aws/sigv4.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "src/base/crypto.h"
#include "src/base/hex.h"
#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::aws {
namespace {

// Plain ASCII ranges keep the result independent of the process locale, which isalnum would not.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Leading blanks never set the flag, and trailing ones set it with no character left to emit
      // the space, so "  a  b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  for (std::string_view part : base::Split(raw, '&')) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Without '=' the npos length takes the whole part as the name, and the value stays empty:
    // "acl" is signed as "acl=".
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    // Decoding before encoding gives one spelling however the caller escaped the text: "%7e" and
    // "~" both end as "~". Text that does not decode is encoded as it stands.
    base::Result<std::string> key = base::QueryUnescape(k);
    base::Result<std::string> value = base::QueryUnescape(v);
    params.emplace_back(UriEncode(key.ok() ? key.value() : std::string(k), false),
                        UriEncode(value.ok() ? value.value() : std::string(v),
                                  false));
  }
  // The sort runs on the encoded pairs, by name and then by value, so repeated names also get a
  // fixed order.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters such as "20150830T123600Z" and the terminating NUL.
  char buf[17];
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The first match wins. The name must be given in lower case, and the view points into `req`.
std::string_view HeaderValue(const transport::HttpRequest& req,
                             std::string_view lower_name) {
  for (const transport::HttpHeader& h : req.headers) {
    if (Lower(h.name) == lower_name) return h.value;
  }
  return {};
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F. For '/' (0x2F) the digits
  // are 2 and F, giving "%2F".
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> CanonicalRequest(const transport::HttpRequest& req,
                                           const SigningScope& scope,
                                           std::string* signed_headers) {
  QV_ASSIGN_OR_RETURN(base::URL url, base::ParseURL(req.url));
  std::string path = url.EscapedPath();
  if (path.empty()) path = "/";
  // The path is already escaped, so its '%' is escaped again: "/a%20b" becomes "/a%2520b".
  if (!scope.s3) path = UriEncode(path, true);

  std::vector<std::pair<std::string, std::string>> headers;
  // The host comes from the URL, and a Host header in the request is skipped so that the name
  // appears once.
  headers.emplace_back("host", url.host);
  for (const transport::HttpHeader& h : req.headers) {
    std::string name = Lower(h.name);
    if (name == "host") continue;
    headers.emplace_back(std::move(name), TrimAll(h.value));
  }
  // Stability keeps repeated headers in request order, which fixes the order of their joined
  // values.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  signed_headers->clear();
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Repeated names are one line, values joined by commas.
      canonical_headers.pop_back();
      canonical_headers += "," + headers[i].second + "\n";
      continue;
    }
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
    if (!signed_headers->empty()) signed_headers->push_back(';');
    *signed_headers += headers[i].first;
  }
  // A hash already in the headers is used as given; otherwise the body is hashed here.
  std::string payload(HeaderValue(req, "x-amz-content-sha256"));
  if (payload.empty()) payload = base::Sha256Hex(req.body);
  return req.method + "\n" + path + "\n" + CanonicalQuery(url.raw_query) +
         "\n" + canonical_headers + "\n" + *signed_headers + "\n" + payload;
}

// Call this once per request, after the caller's own headers are set, because each call appends
// headers. When the URL does not parse, those added before the canonical step stay on the request.
base::Error Sign(transport::HttpRequest* req, const Credentials& creds,
                 const SigningScope& scope,
                 std::chrono::system_clock::time_point now) {
  const std::string date = AmzDate(now);
  req->headers.push_back({"X-Amz-Date", date});
  if (!creds.session_token.empty()) {
    req->headers.push_back({"X-Amz-Security-Token", creds.session_token});
  }
  if (scope.s3) {
    req->headers.push_back({"x-amz-content-sha256", base::Sha256Hex(req->body)});
  }
  std::string signed_headers;
  QV_ASSIGN_OR_RETURN(std::string canonical,
                      CanonicalRequest(*req, scope, &signed_headers));
  const std::string day = date.substr(0, 8);
  const std::string credential_scope = day + "/" + std::string(scope.region) +
                                       "/" + std::string(scope.service) +
                                       "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" +
                              credential_scope + "\n" +
                              base::Sha256Hex(canonical);
  using base::Digest;
  // Each digest is the key of the next HMAC, which ties the signing key to one day, region and
  // service. The digests are passed on as raw bytes; just the final signature is turned into hex.
  std::string key = base::Hmac(Digest::kSha256,
                               "AWS4" + creds.secret_access_key, day);
  key = base::Hmac(Digest::kSha256, key, scope.region);
  key = base::Hmac(Digest::kSha256, key, scope.service);
  key = base::Hmac(Digest::kSha256, key, "aws4_request");
  const std::string signature =
      base::HexEncode(base::Hmac(Digest::kSha256, key, to_sign));
  req->headers.push_back(
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id +
                            "/" + credential_scope +
                            ", SignedHeaders=" + signed_headers +
                            ", Signature=" + signature});
  return base::Error();
}

}  // namespace quorvane::aws
