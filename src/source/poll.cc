/*
 * Drives the pull sources over HTTP: a timed loop runs one poll at a time, and a poll sends its
 * request and hands the answer to the adapter. PollHTTP builds the client, PollEvery sets the
 * pace, and Fetch picks the kind's own hook or FetchRaw. FetchBody assembles the request from the
 * configuration; its body then goes out unchanged or, in FetchStatus, through a field parser into
 * a single point. An error from a poll ends the loop and is returned, so retrying is left to the
 * caller.
 */
#include "src/source/poll.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/io.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/push.h"
#include "src/source/registry.h"
#include "src/transport/tls.h"

namespace quorvane::source {
namespace {

using base::Error;
using base::json::Value;

// Adapts the transport client to the HttpClient interface. One client_ lives as long as the
// object, so idle connections can serve later polls until they are closed.
class PollClient final : public HttpClient {
 public:
  explicit PollClient(transport::HttpClientOptions options)
      : client_(std::move(options)) {}

  base::Result<transport::HttpResponse> Do(
      const base::Context& ctx, const transport::HttpRequest& req) override {
    return client_.Do(ctx, req);
  }
  void CloseIdleConnections() override { client_.CloseIdleConnections(); }

 private:
  transport::HttpClient client_;
};

// Replaces the header `name` (compared without case) or appends it.
void SetHeader(std::vector<transport::HttpHeader>& headers, std::string name,
               std::string value) {
  // Later calls win, which FetchBody relies on: credentials set after the configured headers
  // replace a configured Authorization instead of sending two.
  for (transport::HttpHeader& h : headers) {
    if (base::json::EqualFoldASCII(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

// A pointer token: "~1" is "/", then "~0" is "~" (RFC 6901).
std::string Unescape(std::string_view token) {
  // Two passes in this order keep an escaped tilde intact: "~01" has no "~1" in the first pass and
  // becomes "~1" in the second. Reversed, it would wrongly end as "/". substr clamps at the end,
  // so a trailing "~" is copied.
  std::string once;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token.substr(i, 2) == "~1") {
      once.push_back('/');
      ++i;
    } else {
      once.push_back(token[i]);
    }
  }
  std::string out;
  for (size_t i = 0; i < once.size(); ++i) {
    if (std::string_view(once).substr(i, 2) == "~0") {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(once[i]);
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<HttpClient>> NewPollClient(
    const model::ConfigMap& config) {
  transport::HttpClientOptions options;
  QV_ASSIGN_OR_RETURN(options.tls, transport::TLS(config, /*server=*/false));
  options.timeout = std::chrono::seconds(30);
  options.proxy_from_environment = false;
  return std::unique_ptr<HttpClient>(new PollClient(std::move(options)));
}

std::string HeaderText(const Value& value) {
  if (value.is_string()) return value.string_value();
  if (value.is_bool()) return value.bool_value() ? "true" : "false";
  // Integers are handled before the general number branch because a double can't hold all of them:
  // 9007199254740993 would come out as 9007199254740992.
  if (value.kind() == base::json::Kind::kInt64) {
    return std::to_string(value.int64_value());
  }
  if (value.kind() == base::json::Kind::kUint64) {
    return std::to_string(value.uint64_value());
  }
  if (value.is_number()) {
    const double d = value.AsDouble();
    // Ids above a million are integers too; the shortest float form would
    // write them as 1e+06.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 0x1p63) {
      // The bound of 2^63 checked above keeps this cast defined. A double of 1e6 gives "1000000",
      // while 1e19 falls through to the float form.
      return std::to_string(static_cast<int64_t>(d));
    }
    return base::FormatFloat(d, 'g', -1);
  }
  return base::json::FormatV(value);
}

base::Result<HttpBody> FetchBody(Adapter& adapter, const base::Context& ctx,
                                 HttpClient& client, std::string_view url) {
  // Runs before anything is sent. FetchRaw and FetchStatus call the guard too, so one poll can run
  // it twice.
  if (adapter.guard) QV_RETURN_IF_ERROR(adapter.guard());
  const model::ConfigMap& config = adapter.flow.source.config;
  transport::HttpRequest req;
  req.method = std::string(TextValue(config, "method", "GET"));
  // Parsing only validates; the request carries the caller's text unchanged.
  QV_RETURN_IF_ERROR(base::ParseURL(url).error());
  req.url = std::string(url);
  if (const Value* headers = config.Find("headers");
      headers != nullptr && headers->is_object()) {
    for (const base::json::Member& m : headers->object()) {
      SetHeader(req.headers, base::CanonicalHeaderKey(m.first),
                HeaderText(m.second));
    }
  }
  // The username switches Basic on, so a password alone is ignored. User "a" with password "b" is
  // joined as "a:b" and sent as "Basic YTpi".
  if (const std::string_view user = TextValue(config, "username");
      !user.empty()) {
    std::string pair(user);
    pair += ':';
    pair += TextValue(config, "password");
    SetHeader(req.headers, "Authorization", "Basic " + base::Base64Encode(pair));
  }
  // Set last, so a token overrides both Basic and a configured Authorization header. No space is
  // added here; the scheme text has to bring its own separator.
  if (const std::string_view token = TextValue(config, "token");
      !token.empty()) {
    SetHeader(req.headers, "Authorization",
              std::string(TokenScheme(KindOf(adapter.flow.source.type))) +
                  std::string(token));
  }
  base::Result<transport::HttpResponse> resp = client.Do(ctx, req);
  // Whatever made Do fail, a timeout or an ended context included, the caller sees this one error.
  if (!resp.ok()) return ErrRemoteConnect;
  // Redirects aren't followed, so a 302 lands here as an error too.
  if (resp->status < 200 || resp->status > 299) {
    return Error::New(fmt::format("远端 HTTP {}", resp->status));
  }
  // Wraps the response as a pushed request so that ReadBody applies the same decoding and size
  // rules. Headers are copied, not moved, because they are read again below.
  PushRequest read;
  for (transport::HttpHeader& h : resp->headers) {
    read.headers.emplace_back(h.name, h.value);
  }
  base::StringReader body(resp->body);
  read.body = &body;
  QV_ASSIGN_OR_RETURN(std::string data, ReadBody(read));
  HttpBody out;
  out.body = std::move(data);
  out.status = resp->status;
  for (const transport::HttpHeader& h : resp->headers) {
    // emplace leaves an existing key alone, so the first of several equal names is kept.
    out.headers.emplace(base::CanonicalHeaderKey(h.name), h.value);
  }
  return out;
}

base::Error FetchRaw(Adapter& adapter, const base::Context& ctx,
                     HttpClient& client) {
  if (adapter.guard) QV_RETURN_IF_ERROR(adapter.guard());
  QV_ASSIGN_OR_RETURN(
      HttpBody body,
      FetchBody(adapter, ctx, client, TextValue(adapter.flow.source.config,
                                                "url")));
  return adapter.Raw(ctx, std::move(body.body));
}

base::Error Fetch(Adapter& adapter, const base::Context& ctx,
                  HttpClient& client) {
  const Kind& kind = KindOf(adapter.flow.source.type);
  if (kind.fetch != nullptr) return kind.fetch(adapter, ctx, client);
  return FetchRaw(adapter, ctx, client);
}

base::Error PollHTTP(Adapter& adapter, const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<HttpClient> client, adapter.Client());
  // Closes idle connections on every way out of PollHTTP. It is declared after client and so
  // destroyed before it, while the reference is still valid.
  struct CloseIdle {
    HttpClient& client;
    ~CloseIdle() { client.CloseIdleConnections(); }
  } close_idle{*client};
  return PollEvery(adapter, ctx, [&]() -> base::Error {
    QV_RETURN_IF_ERROR(Fetch(adapter, ctx, *client));
    // Called after each successful poll, not just the first, so the hook must bear repeated calls.
    if (adapter.ready) adapter.ready();
    return base::Error();
  });
}

base::Error PollEvery(Adapter& adapter, const base::Context& ctx,
                      const std::function<base::Error()>& poll) {
  const int64_t seconds =
      std::max<int64_t>(1, Num(adapter.flow.source.config, "interval_seconds",
                               30));
  const auto period = std::chrono::seconds(seconds);
  // Deadlines advance from the previous deadline, not from the end of a poll, so short polls cause
  // no drift. With a 30 s period, a 5 s poll is followed by a 25 s wait; a 70 s poll moves the
  // deadline from 30 to 70, polls at once, and aims next for 100.
  auto next = std::chrono::steady_clock::now();
  while (true) {
    // The context is first checked in the wait below, so poll runs once even if the context has
    // already ended.
    QV_RETURN_IF_ERROR(poll());
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (ctx.WaitUntil(next)) return ctx.Err();
  }
}

base::Error PollDB(Adapter& adapter, const base::Context& ctx) {
  return adapter.Run(ctx);
}

base::Result<Value> JsonPath(const Value& value, std::string_view pointer) {
  if (pointer.empty()) return value;
  // The leading slash is optional: "a/b" and "/a/b" reach the same value.
  if (pointer.front() == '/') pointer.remove_prefix(1);
  const Value* at = &value;
  // Absence is remembered, not returned at once, because only a missing last member is allowed. In
  // {"a":1}, "/b" gives null, while "/b/c" fails on the next turn.
  bool missing = false;
  while (true) {
    const size_t slash = pointer.find('/');
    // Splitting comes before unescaping, so "/a~1b" stays one token and looks up the member "a/b".
    std::string token(pointer.substr(0, slash));
    token = Unescape(token);
    if (missing || at == nullptr) return ErrJsonPathMissing;
    if (at->is_object()) {
      at = at->Find(token);
      if (at == nullptr) missing = true;
    } else if (at->is_array()) {
      base::Result<int64_t> index = base::ParseInt(token, 10);
      // The sign is tested before the cast, which would turn a negative index into a huge unsigned
      // one.
      if (!index.ok() || *index < 0 ||
          static_cast<uint64_t>(*index) >= at->array().size()) {
        return ErrJsonPathInvalid;
      }
      at = &at->array()[static_cast<size_t>(*index)];
    } else {
      return ErrJsonPathMissing;
    }
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
  if (missing) return Value();
  return *at;
}

base::Result<point::Point> StatusPoint(std::string_view kind,
                                       const point::Dict& fields) {
  // Stops a page that parsed but held no metrics from becoming an empty point.
  if (fields.empty()) return ErrNoServerMetrics;
  return point::NewPoint(std::string(kind), point::NewKVs(fields), {});
}

}  // namespace quorvane::source

namespace quorvane::source {

base::Error FetchStatus(Adapter& adapter, const base::Context& ctx,
                        HttpClient& client,
                        base::Result<point::Dict> (*fields)(std::string_view)) {
  if (adapter.guard) QV_RETURN_IF_ERROR(adapter.guard());
  QV_ASSIGN_OR_RETURN(
      HttpBody body,
      FetchBody(adapter, ctx, client,
                TextValue(adapter.flow.source.config, "url")));
  QV_ASSIGN_OR_RETURN(point::Dict found, fields(body.body));
  QV_ASSIGN_OR_RETURN(point::Point p,
                      StatusPoint(adapter.flow.source.type, found));
  // The span views the local p, so it is valid only during this call.
  return adapter.Points(ctx, "metric", std::span<const point::Point>(&p, 1));
}

}  // namespace quorvane::source
