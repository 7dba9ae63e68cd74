// Delivery of 500-point branches to an S3 bucket on loopback (npm s3rver
// started by the benchmark): the whole send of the aws_s3 destination (the
// branch decoded, encoded as ndjson, named, signed and put) next to plain
// libcurl PUTs (the transport client, unsigned: s3rver does not check) of
// the same final body, encoded once beforehand.
//
// BM_S3Ratio runs both in turns within one run and reports points per
// second of each and their ratio (medians of the rounds).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/aws/testutil/s3rver.h"
#include "src/base/json/parse.h"
#include "src/destination/encoding.h"
#include "src/destination/sender.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/rate.h"
#include "src/transport/http_client.h"

namespace quorvane::destination {
namespace {

constexpr int kPoints = 500;

std::string Branch() {
  point::PBPoints pbs;
  for (int i = 0; i < kPoints; ++i) {
    point::PBPoint pb;
    pb.name = "nginx";
    pb.fields = {
        point::NewKV("message",
                     "10.1.2." + std::to_string(i % 250) +
                         " - - [17/Dec/2026:09:08:43 +0000] \"GET /api/v1/"
                         "items/" +
                         std::to_string(i * 7919 % 100000) +
                         " HTTP/1.1\" 200 " + std::to_string(i * 31 % 9000)),
        point::NewKV("bytes", int64_t{i * 31 % 9000}),
        point::NewKV("duration", 0.001 * (i % 97)),
    };
    pb.time = 1765962523000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

std::string Object(const std::string& body) {
  std::vector<point::Point> points;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  (void)dec->Decode(body, &points,
                    {point::WithPrecision(point::Precision::kNanosecond)});
  return Encode(points, "logging", "ndjson").value().body;
}

void BM_S3Ratio(benchmark::State& state) {
  constexpr int kRounds = 5;
  constexpr auto kSpan = std::chrono::milliseconds(1000);
  const std::string body = Branch();
  const std::string object = Object(body);
  for (auto _ : state) {
    std::string why;
    auto s3 = aws::testutil::S3rver::Start("bench", &why);
    if (s3 == nullptr) {
      state.SkipWithError(why.c_str());
      return;
    }
    model::Destination d;
    d.id = "bench";
    d.name = "bench";
    d.type = "aws_s3";
    d.config = std::move(base::json::Parse(
                             R"({"region":"us-east-1","bucket":"bench",)"
                             R"("force_path_style":true,"access_key":"S3RVER",)"
                             R"("secret_key":"S3RVER","compression":"none",)"
                             R"("endpoint":")" + s3->Endpoint() + R"("})"))
                   .value();
    auto sender = Sender::New(nullptr, d);
    if (!sender.ok()) {
      state.SkipWithError("cannot make the sender");
      return;
    }
    transport::HttpClient curl;
    std::atomic<int> n{0};
    std::vector<double> ours, reference, ratio;
    for (int round = 0; round < kRounds; ++round) {
      const auto a = testing::RateOf(1, kSpan, [&](int) {
        return sender.value()->Send(base::Context(), "logging", body).error.ok();
      });
      const auto b = testing::RateOf(1, kSpan, [&](int) {
        transport::HttpRequest req{
            .method = "PUT",
            .url = s3->Endpoint() + "/bench/raw/" + std::to_string(++n) +
                   ".ndjson",
            .headers = {{"Content-Type", "application/x-ndjson"}},
            .body = object};
        auto r = curl.Do(base::Context(), req);
        return r.ok() && r.value().status == 200;
      });
      if (!a || !b) {
        state.SkipWithError("delivery failed");
        return;
      }
      ours.push_back(*a * kPoints);
      reference.push_back(*b * kPoints);
      ratio.push_back(*a / *b);
    }
    state.counters["points_per_s"] = testing::Median(ours);
    state.counters["raw_points_per_s"] = testing::Median(reference);
    state.counters["ratio"] = testing::Median(ratio);
  }
}
BENCHMARK(BM_S3Ratio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane::destination
