/*
 * Checks each request a loopback server receives, decodes its body into points and stores either
 * those points or the reason for refusing it. Take does this inside the server's handler, while
 * tests read the results through accessors that return copies. Both sides share points_ and
 * refusals_ under mu_.
 */
#include "src/testing/gateway/gateway_fake.h"

#include <string_view>
#include <utility>

#include "src/base/url.h"
#include "src/point/decode.h"
#include "src/transport/testutil/gzip_test_util.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::testing::gateway {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

GatewayFake::GatewayFake()
    : server_(
          std::make_unique<HttpTestServer>([this](const ReceivedRequest& r) {
            // The string decides the answer: empty gives 200, any other text gives 400 with that
            // text as the body.
            const std::string refusal = Take(r);
            if (refusal.empty()) return CannedResponse{.status = 200};
            return CannedResponse{.status = 400, .body = refusal};
          })) {
  // Every request is kept as points; the server's own copy would only
  // grow.
  server_->KeepRequests(false);
}

// Defined here because the header only declares HttpTestServer, and unique_ptr needs the complete
// type to delete it.
GatewayFake::~GatewayFake() = default;

std::string GatewayFake::url() const { return server_->url(); }

std::vector<Delivered> GatewayFake::Points() const {
  base::MutexLock l(&mu_);
  return points_;
}

size_t GatewayFake::PointCount() const {
  base::MutexLock l(&mu_);
  return points_.size();
}

std::vector<std::string> GatewayFake::Refusals() const {
  base::MutexLock l(&mu_);
  return refusals_;
}

// The checks run in order and the first that fails names the refusal. Parsing and decoding use
// only local data, so mu_ is held just to store the outcome.
std::string GatewayFake::Take(const ReceivedRequest& r) {
  std::string refusal;
  std::vector<Delivered> got;
  const std::string_view target = r.target;
  const size_t q = target.find('?');
  // Without a '?' q is npos, and substr then yields the whole target.
  const std::string_view path = target.substr(0, q);
  constexpr std::string_view kWrite = "/v1/write/";
  // Searching from the end allows any prefix: in "/base/v1/write/logging" the match is at 5, and 5
  // + 10 is where "logging" starts. A further slash after that point is refused.
  const size_t at = path.rfind(kWrite);
  const base::URLValues query = base::ParseQuery(
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  const auto token = query.find("token");
  if (r.method != "POST") {
    refusal = "method " + r.method;
  } else if (at == std::string_view::npos ||
             path.find('/', at + kWrite.size()) != std::string_view::npos) {
    refusal = "path " + std::string(path);
  } else if (token == query.end() || token->second.size() != 1 ||
             token->second[0].empty()) {
    // Also covers a token given twice, since exactly one non-empty value is accepted.
    refusal = "no token";
  } else if (r.Header("Content-Type") !=
             "application/protobuf; proto=com.vendelor.Point") {
    refusal = "content type " + std::string(r.Header("Content-Type"));
  } else if (r.Header("Content-Encoding") != "gzip") {
    refusal = "content encoding " + std::string(r.Header("Content-Encoding"));
  } else {
    const std::string body = transport::testutil::Gunzip(r.body);
    std::vector<point::Point> pts;
    point::DecoderLease dec =
        point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
    if (base::Error err = dec->Decode(body, &pts); !err.ok()) {
      refusal = "points: " + err.message();
    } else {
      // Reached only when the whole body decoded, so a refused request leaves no points behind.
      const std::string category(path.substr(at + kWrite.size()));
      for (point::Point& p : pts) {
        got.push_back(Delivered{category, token->second[0], std::move(p)});
      }
    }
  }
  base::MutexLock l(&mu_);
  if (!refusal.empty()) {
    refusals_.push_back(refusal);
    return refusal;
  }
  // One request's points are added under a single lock, so Points() never shows part of a request
  // and they stay next to each other.
  for (Delivered& d : got) points_.push_back(std::move(d));
  return "";
}

}  // namespace quorvane::testing::gateway
