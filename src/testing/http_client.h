#pragma once

// A plain HTTP/1.1 client for tests of our listeners over loopback, on
// libcurl: one request per call, the request target sent exactly as given
// (no dot-segment squashing), no redirects followed, optional TLS with a
// test CA and a client certificate.
//
// Thread-safety: an HttpClient is immutable; Do may run from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/result.h"

namespace quorvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query, as sent
  // Sent in order; an empty value sends the header with an empty value.
  HeaderList headers{};
  std::string body{};
};

struct HttpResponse {
  int status = 0;
  HeaderList headers{};  // of the final response, in order
  std::string body{};

  // The first value of the header (name without regard to case), or "".
  std::string Header(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

struct HttpClientOptions {
  std::string ca_file{};    // https: the CA that signed the server
  std::string cert_file{};  // https: a client certificate to offer
  std::string key_file{};
};

class HttpClient {
 public:
  // `base_url` such as "http://127.0.0.1:8080" (no trailing slash).
  explicit HttpClient(std::string base_url, HttpClientOptions options = {});

  // Fails only when no response arrived (connection, TLS, time-out of 30
  // seconds).
  base::Result<HttpResponse> Do(const HttpRequest& request) const;

  base::Result<HttpResponse> Get(std::string target,
                                 HeaderList headers = {}) const {
    return Do(HttpRequest{"GET", std::move(target), std::move(headers), {}});
  }

 private:
  std::string base_url_;
  HttpClientOptions options_;
};

}  // namespace quorvane::testing
