/*
 * Reads the settings that message kinds share and encodes single points for them. Address and
 * token prefer the destination's own field and fall back to its config, while EncodeMessage takes
 * its format from MessageEncoding.
 */
#include "src/destination/messages.h"

#include <span>

#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/kind/config.h"

namespace quorvane::destination {

base::Result<transport::TlsSettings> MessageTls(const SendCall& call) {
  return transport::TLS(call.destination.config, /*server=*/false);
}

std::string_view MessageEncoding(const model::Destination& d) {
  return kind::String(d.config, "encoding", "ndjson");
}

base::Result<std::string> EncodeMessage(const SendCall& call,
                                        const point::Point& pt,
                                        std::string_view* content_type) {
  // The span covers the caller's point directly, as a batch of one.
  base::Result<EncodedBody> body =
      Encode(std::span<const point::Point>(&pt, 1), call.category,
             MessageEncoding(call.destination));
  // The encoder's own error is replaced by one fixed, permanent text.
  if (!body.ok()) return PermanentError(std::string(kMessageEncodeFailed));
  if (content_type != nullptr) *content_type = body->content_type;
  return std::move(body).value().body;
}

// A set url is returned as a view into `d`, so `d` must outlive the result.
std::string_view AddressOr(const model::Destination& d, std::string_view key) {
  return !d.url.empty() ? std::string_view(d.url) : kind::String(d.config, key);
}

std::string_view TokenOr(const model::Destination& d) {
  return !d.token.empty() ? std::string_view(d.token)
                          : kind::String(d.config, "token");
}

bool BoolSetting(const model::Destination& d, std::string_view key) {
  return kind::Bool(d.config, key);
}

}  // namespace quorvane::destination
