/*
 * Turns one encoded batch into a gzip-compressed POST to the write path of its category and maps
 * the answer to a SendResult. Deliver unpacks the call for PostWith, which has GatewayRequest
 * build the address and headers, then compresses the body, sends it and judges the status. A
 * failure before an answer arrives returns status 0 with the error. No state is kept between
 * calls.
 */
#include "src/destination/kinds/vossmere.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/pipeline/category.h"
#include "src/point/category.h"
#include "src/transport/gzip.h"

namespace quorvane::destination::kinds::vossmere {
namespace {

constexpr std::string_view kNoAnswer = "Vossmere 网络请求失败";

// 401 and 403 are left out because PostWith flags them as auth, 408 and 429 because a timeout or
// rate limit can pass. So 404 is permanent, while 429 and 503 are not.
bool Permanent(int status) {
  return status >= 400 && status <= 499 && status != 401 && status != 403 &&
         status != 408 && status != 429;
}

}  // namespace

base::Result<transport::HttpRequest> GatewayRequest(
    std::string_view category, const model::Destination& destination) {
  base::Result<base::URL> parsed = base::ParseURL(destination.url);
  // The parser's text quotes the URL, which may hold credentials.
  if (!parsed.ok()) {
    return base::Error::New(std::string(kInvalidURL));
  }
  QV_ASSIGN_OR_RETURN(point::Category c, pipeline::Category(category));
  const std::string_view write_path = point::URL(c);
  base::URL u = std::move(parsed).value();
  std::string_view path = u.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The write path brings its own leading slash, so "/a//" is cut to "/a" before joining. The
  // right side is a finished string before u.path, which `path` still views, is replaced.
  u.path = std::string(path) + std::string(write_path);
  // The parsed raw path no longer matches the extended one.
  u.raw_path.clear();
  base::URLValues query = base::ParseQuery(u.raw_query);
  // Assigning replaces the whole value list, so token=old in the URL gives way. An empty token
  // still yields "token=".
  query["token"] = {destination.token};
  u.raw_query = base::EncodeQuery(query);

  // Later settings replace earlier ones of the same canonical name.
  std::map<std::string, std::string> headers = {
      {"Content-Type", std::string(kGatewayContentType)},
      {"Content-Encoding", "gzip"},
      {"User-Agent", std::string(kUserAgent)},
  };
  if (const base::json::Value* extra = destination.config.Find("headers");
      extra != nullptr && extra->is_object()) {
    for (const auto& [name, value] : extra->object()) {
      if (!value.is_string()) continue;
      // Canonical names make "user-agent" overwrite the default User-Agent instead of adding a
      // second header.
      headers[base::CanonicalHeaderKey(name)] = value.string_value();
    }
  }
  transport::HttpRequest req{.method = "POST", .url = u.String()};
  for (auto& [name, value] : headers) {
    req.headers.push_back(transport::HttpHeader{name, std::move(value)});
  }
  req.read_body_bytes = kGatewayReadBytes;
  return req;
}

SendResult PostWith(const base::Context& ctx, std::string_view category,
                    std::string_view body, transport::HttpClient& client,
                    const model::Destination& destination) {
  base::Result<transport::HttpRequest> req =
      GatewayRequest(category, destination);
  if (!req.ok()) return {0, req.error()};
  base::Result<std::string> gz = transport::Gzip(body);
  if (!gz.ok()) return {0, gz.error()};
  req->body = std::move(gz).value();
  base::Result<transport::HttpResponse> resp = client.Do(ctx, *req);
  // The client's own error is dropped, since its text could quote the URL and with it the token.
  if (!resp.ok()) return {0, base::Error::New(std::string(kNoAnswer))};
  const int status = resp->status;
  // 413 returns without an error, so only the status tells it from a 2xx.
  if ((status >= 200 && status <= 299) || status == 413) return {status, {}};
  return {status,
          NewError(Error{.message = fmt::format("Vossmere HTTP {}", status),
                         .permanent = Permanent(status),
                         .auth = status == 401 || status == 403})};
}

SendResult Deliver(const SendCall& call) {
  return PostWith(call.ctx, call.category, call.body, call.http,
                  call.destination);
}

kind::Headers ProbeHeaders(const base::json::Value& config) {
  // The gateway's token travels in the address, never in a header.
  kind::Headers headers;
  headers.SetCustom(config);
  return headers;
}

}  // namespace quorvane::destination::kinds::vossmere
