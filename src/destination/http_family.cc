/*
 * Performs one HTTP delivery from address to classified answer. SendHTTP parses the address, lets
 * the kind's build function fill the request parts, compresses the body, merges the headers,
 * sends, and maps the status to a result, handing a 2xx body to the kind's read function if it has
 * one. Header precedence rests purely on call order, because a later Set replaces an earlier one.
 * A result status of 0 means that no HTTP answer was obtained, be it a failure before sending or
 * in the transfer. The remaining public functions edit a URL or a header list in place or build
 * headers without sending.
 */
#include "src/destination/http_family.h"

#include <fmt/format.h>

#include <utility>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/destination/checks.h"
#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/kind/config.h"
#include "src/transport/gzip.h"

namespace quorvane::destination {
namespace {

// Headers by canonical name; a later one replaces an earlier one in place.
class HeaderSet {
 public:
  void Set(std::string_view name, std::string value) {
    // Both sides of the comparison are canonical, so "content-type" from a configuration replaces
    // "Content-Type" instead of adding a second header.
    std::string canonical = base::CanonicalHeaderKey(name);
    for (transport::HttpHeader& h : headers_) {
      if (h.name == canonical) {
        h.value = std::move(value);
        return;
      }
    }
    headers_.push_back({std::move(canonical), std::move(value)});
  }
  bool Has(std::string_view name) const {
    const std::string canonical = base::CanonicalHeaderKey(name);
    for (const transport::HttpHeader& h : headers_) {
      if (h.name == canonical) return true;
    }
    return false;
  }
  // Moves the list out, so it should be the last use of the set.
  std::vector<transport::HttpHeader> Take() { return std::move(headers_); }

 private:
  std::vector<transport::HttpHeader> headers_;
};

// A username wins over a token, and then the token is not looked at. User "u" with password "p"
// gives "Basic dTpw". With neither, no Authorization header is set.
void SetCredentials(const model::Destination& d, HeaderSet* set) {
  const std::string_view user = kind::String(d.config, "username");
  if (!user.empty()) {
    const std::string pair =
        fmt::format("{}:{}", user, kind::String(d.config, "password"));
    set->Set("Authorization", "Basic " + base::Base64Encode(pair));
    return;
  }
  const std::string_view token = RecordOrSetting(d.token, d.config, "token");
  if (!token.empty())
    set->Set("Authorization", fmt::format("Bearer {}", token));
}

// Runs after the other setters so that the user's headers override theirs. Values that are not
// strings are skipped, as is a "headers" setting that is not an object.
void SetCustom(const model::Destination& d, HeaderSet* set) {
  const base::json::Value* extra = d.config.Find("headers");
  if (extra == nullptr || !extra->is_object()) return;
  for (const auto& [name, value] : extra->object()) {
    if (value.is_string()) set->Set(name, value.string_value());
  }
}

// 401 and 403 are left out because they wait for credentials, 408 and 429 because they may pass
// later. So 404 is permanent, while 302 and 500 are not.
bool PermanentStatus(int status) {
  return status >= 400 && status <= 499 && status != 401 && status != 403 &&
         status != 408 && status != 429;
}

// Accepts visible ASCII without the listed separators. Bytes from 128 up become large values
// through the unsigned cast and fail the upper bound.
bool ValidToken(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<transport::HttpHeader> RequestHeaders(const model::Destination& d) {
  HeaderSet set;
  SetCredentials(d, &set);
  SetCustom(d, &set);
  return set.Take();
}

void ApplyRemoteWriteTenant(transport::HttpRequest* req,
                            const base::json::Value& config) {
  const std::string_view tenant = kind::String(config, "tenant_id");
  if (tenant.empty()) return;
  const std::string name = base::CanonicalHeaderKey("X-Scope-OrgID");
  // Removes every spelling of the name, so exactly one tenant header remains after the append
  // below. erase returns the next element, hence the step forward only in the other branch.
  for (auto it = req->headers.begin(); it != req->headers.end();) {
    if (base::CanonicalHeaderKey(it->name) == name) {
      it = req->headers.erase(it);
    } else {
      ++it;
    }
  }
  req->headers.push_back({name, std::string(tenant)});
}

void AppendPath(base::URL* url, std::string_view suffix) {
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The view still points into url->path, so the new string is built in full before the assignment
  // replaces it. "/a///" with "/_bulk" gives "/a/_bulk".
  url->path = std::string(path) + std::string(suffix);
  // The old raw form describes the path before the change and would no longer match it.
  url->raw_path.clear();
}

void SetQuery(
    base::URL* url,
    std::initializer_list<std::pair<std::string_view, std::string>> params) {
  base::URLValues query = base::ParseQuery(url->raw_query);
  // Assigns a whole new value list, so repeated parameters of that name in the address collapse
  // into this one.
  for (const auto& [name, value] : params) query[std::string(name)] = {value};
  url->raw_query = base::EncodeQuery(query);
  url->force_query = false;
}

SendResult SendHTTP(const SendCall& call, const HttpKind& kind) {
  const model::Destination& d = call.destination;
  base::Result<base::URL> parsed =
      base::ParseURL(RecordOrSetting(d.url, d.config, "url"));
  // Permanent, since sending again cannot mend an address that does not parse.
  if (!parsed.ok()) return {0, PermanentError(std::string(kInvalidURL))};

  HttpParts parts{.url = std::move(parsed).value()};
  if (base::Error err = kind.build(call, &parts); !err.ok()) {
    if (AsError(err) != nullptr) return {0, err};
    return {0, PermanentError(std::string(kBodyEncodingFailed))};
  }

  HeaderSet extra;
  for (transport::HttpHeader& h : parts.headers) {
    extra.Set(h.name, std::move(h.value));
  }
  // A builder that sets Content-Encoding has already encoded its body; compressing again would
  // make the header untrue.
  if (kind::String(d.config, "compression", "none") == "gzip" &&
      !extra.Has("Content-Encoding")) {
    base::Result<std::string> gz = transport::Gzip(parts.body);
    if (!gz.ok()) return {0, gz.error()};
    parts.body = std::move(gz).value();
    extra.Set("Content-Encoding", "gzip");
  }
  if (!ValidToken(parts.method)) {
    return {0, PermanentError(std::string(kRequestFailed))};
  }

  // Later steps win: content type, credentials, protocol headers, then the user's own. With token
  // "t" and a custom authorization "A", "Bearer t" is set first and "A" is sent.
  HeaderSet headers;
  headers.Set("Content-Type", std::move(parts.content_type));
  SetCredentials(d, &headers);
  for (transport::HttpHeader& h : extra.Take()) {
    headers.Set(h.name, std::move(h.value));
  }
  SetCustom(d, &headers);

  transport::HttpRequest req{.method = std::move(parts.method),
                             .url = parts.url.String(),
                             .headers = headers.Take(),
                             .body = std::move(parts.body),
                             .read_body_bytes = kHTTPAnswerBytes};
  // Comes after the custom headers, so a configured tenant_id also beats a custom header of that
  // name.
  if (kind.tenant) ApplyRemoteWriteTenant(&req, d.config);

  base::Result<transport::HttpResponse> resp = call.http.Do(call.ctx, req);
  // The client's error names the transfer, never the address; it is still
  // left out so that the item's error stays one fixed text.
  if (!resp.ok()) return {0, base::Error::New(std::string(kHTTPNoAnswer))};
  const int status = resp->status;
  // Carries no error although nothing was accepted: the caller has to look at the status to see
  // that the batch must be split.
  if (status == 413) return {status, base::Error()};
  if (status < 200 || status > 299) {
    // Only these four statuses are retried for OTLP. 500 is therefore permanent here, though it is
    // retried for the other kinds, and 401 is permanent without the auth mark.
    if (kind.otlp) {
      const bool retry =
          status == 429 || status == 502 || status == 503 || status == 504;
      return {status,
              NewError(Error{.message = fmt::format("OTLP HTTP {}", status),
                             .permanent = !retry})};
    }
    return {status, NewError(Error{
                        .message = fmt::format("Destination HTTP {}", status),
                        .permanent = PermanentStatus(status),
                        .auth = status == 401 || status == 403})};
  }
  // The status is returned even when the reader finds a failure inside a 2xx answer, so status 200
  // alone does not mean success.
  if (kind.read == nullptr) return {status, base::Error()};
  return {status, kind.read(call, resp->body)};
}

}  // namespace quorvane::destination
