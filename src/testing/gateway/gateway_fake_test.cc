/*
 * Sends gzip-compressed protobuf points to a running GatewayFake over HTTP, first in a request it
 * must accept and then in several it must refuse. The good request is checked through the stored
 * points, the bad ones through the 400 body and the refusal list.
 */
#include "src/testing/gateway/gateway_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/point/encode.h"
#include "src/point/new_point.h"
#include "src/testing/http_client.h"
#include "src/transport/gzip.h"

namespace quorvane::testing::gateway {
namespace {

constexpr char kPointType[] = "application/protobuf; proto=com.vendelor.Point";

// Point i carries i both as field "n" and as its timestamp, so each point can be told from the
// other after decoding. Encode returns a list of payloads, and the first is used as the body.
std::string TwoPoints() {
  std::vector<point::Point> pts;
  for (int64_t i = 1; i <= 2; ++i) {
    point::KVs kvs;
    point::Add(kvs, "n", point::Value(i));
    pts.push_back(
        point::NewPoint("log", std::move(kvs), {point::WithTimestamp(i)}));
  }
  point::EncoderLease enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  return (*enc->Encode(pts))[0];
}

TEST(GatewayFakeTest, KeepsWrittenPointsAndRefusesWhatTheServiceNeverSends) {
  GatewayFake gw;
  HttpClient client(gw.url());
  const std::string gz = *transport::Gzip(TwoPoints());
  const HeaderList good = {{"Content-Type", kPointType},
                           {"Content-Encoding", "gzip"}};
  // The "/base" prefix checks that the write path is found behind a path of the configured URL.
  base::Result<HttpResponse> ok =
      client.Do({"POST", "/base/v1/write/logging?token=T", good, gz});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200) << ok->body;
  std::vector<Delivered> got = gw.Points();
  ASSERT_EQ(got.size(), 2u);
  // Looking at the second point shows that order and values survive: both "n" and the timestamp
  // must be 2.
  EXPECT_EQ(got[1].category, "logging");
  EXPECT_EQ(got[1].token, "T");
  EXPECT_EQ(got[1].point.Name(), "log");
  EXPECT_EQ(got[1].point.GetI("n"), 2);
  EXPECT_EQ(got[1].point.UnixNano(), 2);

  // Each case departs from the good request in one respect, so the expected text shows which check
  // refused it. The uncompressed case sends no Content-Encoding, hence a refusal that ends after
  // the space.
  struct Case {
    const char* label;
    HttpRequest req;
    const char* refusal;
  } cases[] = {
      {"no token", {"POST", "/v1/write/metric", good, gz}, "no token"},
      {"empty token",
       {"POST", "/v1/write/metric?token=", good, gz},
       "no token"},
      {"not a write path",
       {"POST", "/v1/write/metric/x?token=T", good, gz},
       "path /v1/write/metric/x"},
      {"line protocol",
       {"POST",
        "/v1/write/metric?token=T",
        {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}},
        gz},
       "content type text/plain"},
      {"not compressed",
       {"POST",
        "/v1/write/metric?token=T",
        {{"Content-Type", kPointType}},
        TwoPoints()},
       "content encoding "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<HttpResponse> r = client.Do(c.req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.refusal);
    // Requests go out one at a time, so the last refusal belongs to this case.
    EXPECT_EQ(gw.Refusals().back(), c.refusal);
  }
  // Still the two points of the accepted request: no refused one added any.
  EXPECT_EQ(gw.PointCount(), 2u);
}

}  // namespace
}  // namespace quorvane::testing::gateway
