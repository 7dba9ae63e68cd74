#pragma once

// AWS Signature Version 4 over our own HTTP requests.
//
// Every header the request carries when it is signed is signed, with the
// URL's host; headers the transfer adds later (Content-Length, Expect) are
// not. The signature and the secret never appear in an error.
//
// Thread-safety: pure functions.

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/transport/http_client.h"

namespace quorvane::aws {

struct Credentials {
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string session_token{};  // empty for long-term keys
};

struct SigningScope {
  std::string_view region{};
  std::string_view service{};
  // S3 signs its paths as sent and carries the payload hash as the header
  // x-amz-content-sha256; every other service encodes each path segment
  // once more.
  bool s3 = false;
};

// The AWS form of percent-encoding: every byte but A-Z a-z 0-9 - _ . ~
// becomes %XX (upper-case hex); "/" too unless `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// The canonical request of `req` as it would be signed at the time already
// in its X-Amz-Date header, with `signed_headers` receiving the
// semicolon-separated names. Exposed for the tests.
base::Result<std::string> CanonicalRequest(const transport::HttpRequest& req,
                                           const SigningScope& scope,
                                           std::string* signed_headers);

// Adds X-Amz-Date (from `now`), the session token header when the
// credentials have one, x-amz-content-sha256 for S3, and Authorization.
// Errors: a URL that does not parse.
base::Error Sign(transport::HttpRequest* req, const Credentials& creds,
                 const SigningScope& scope,
                 std::chrono::system_clock::time_point now);

}  // namespace quorvane::aws
