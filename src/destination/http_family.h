#pragma once

// The HTTP family: one request per branch for every kind that speaks plain
// HTTP. The family builds the request once (address, compression, headers in
// a fixed order), performs it and classifies the answer; each kind supplies
// only its request parts and, where the protocol acknowledges more than the
// status does, the reading of a 2xx answer.
//
// One attempt per call: retries, back-off and the halving on 413 are the
// engine's.
//
// Thread-safety: pure apart from the client's request; the sender core
// serialises the calls of one sender.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/url.h"
#include "src/destination/kind.h"
#include "src/model/model.h"
#include "src/transport/http_client.h"

namespace quorvane::destination {

inline constexpr std::string_view kBodyEncodingFailed = "目标报文编码失败";
inline constexpr std::string_view kRequestFailed = "目标请求构造失败";
inline constexpr std::string_view kHTTPNoAnswer = "Destination HTTP 连接失败";
inline constexpr std::string_view kHTTPReadFailed =
    "Destination HTTP 响应读取失败";
// At most this much of an answer is read.
inline constexpr size_t kHTTPAnswerBytes = 1 << 20;

// What a kind's builder fills in. `url` starts as the parsed address.
struct HttpParts {
  std::string method = "POST";
  base::URL url{};
  std::string body{};
  std::string content_type{};
  // Headers of the protocol itself; they replace the credentials.
  std::vector<transport::HttpHeader> headers{};
};

// Fills the request of one branch. A delivery error (error.h) is returned
// as it is; any other error is a body that could not be made.
using HttpBuildFn = base::Error (*)(const SendCall& call, HttpParts* parts);
// Reads a 2xx answer; null: any 2xx is success.
using HttpReadFn = base::Error (*)(const SendCall& call,
                                   std::string_view answer);

struct HttpKind {
  HttpBuildFn build = nullptr;
  HttpReadFn read = nullptr;
  // An OTLP endpoint: its refusals are never about credentials.
  bool otlp = false;
  // The remote-write tenant header is set last.
  bool tenant = false;
};

// One request of `kind` for the branch and its classified answer.
SendResult SendHTTP(const SendCall& call, const HttpKind& kind);

// The destination's credentials and custom headers, without a content type.
std::vector<transport::HttpHeader> RequestHeaders(const model::Destination& d);

// Sets "X-Scope-OrgID" to a non-empty "tenant_id", replacing any earlier
// value.
void ApplyRemoteWriteTenant(transport::HttpRequest* req,
                            const base::json::Value& config);

// The address's path without its trailing slashes, then `suffix`.
void AppendPath(base::URL* url, std::string_view suffix);

// Adds query parameters (replacing those of the same name) and re-encodes
// the query sorted by name.
void SetQuery(
    base::URL* url,
    std::initializer_list<std::pair<std::string_view, std::string>> params);

}  // namespace quorvane::destination
