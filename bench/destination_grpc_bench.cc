// Delivery of 500-point logging branches to an OTLP collector on loopback
// (an in-process gRPC server): the whole send of the opentelemetry_grpc
// destination (the branch decoded, the OTLP logs request built, the export
// call and its answer read) next to a bare generated stub that sends the
// same encoder's request for the same points, decoded once beforehand.
//
// BM_OtlpGrpcRatio runs both in turns within one run and reports points
// per second of each and their ratio (medians of the rounds).

#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "src/base/clock.h"
#include "src/destination/sender.h"
#include "src/destination/testutil/grpc_peer.h"
#include "src/otlp/encode.h"
#include "src/point/decode.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/rate.h"

namespace quorvane::destination {
namespace {

namespace logs = opentelemetry::proto::collector::logs::v1;

constexpr int kPoints = 500;

std::string Branch() {
  point::PBPoints pbs;
  for (int i = 0; i < kPoints; ++i) {
    point::PBPoint pb;
    pb.name = "nginx";
    point::Field host = point::NewKV("host", "web-" + std::to_string(i % 8));
    host.is_tag = true;
    point::Field service = point::NewKV("service", "shop");
    service.is_tag = true;
    pb.fields = {
        host,
        service,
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

std::vector<point::Point> Decoded(const std::string& body) {
  std::vector<point::Point> points;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  (void)dec->Decode(body, &points,
                    {point::WithPrecision(point::Precision::kNanosecond)});
  return points;
}

void BM_OtlpGrpcRatio(benchmark::State& state) {
  constexpr int kRounds = 7;
  constexpr auto kSpan = std::chrono::milliseconds(500);
  const std::string body = Branch();
  const std::vector<point::Point> points = Decoded(body);
  for (auto _ : state) {
    testutil::GrpcPeer collector({.record = false});
    model::Destination d;
    d.id = "bench";
    d.name = "bench";
    d.type = "opentelemetry_grpc";
    d.url = "http://" + collector.address();
    auto sender = Sender::New(nullptr, d);
    if (!sender.ok()) {
      state.SkipWithError("cannot build the sender");
      return;
    }
    auto stub = logs::LogsService::NewStub(grpc::CreateChannel(
        collector.address(), grpc::InsecureChannelCredentials()));
    std::vector<double> ours, reference, ratio;
    for (int round = 0; round < kRounds; ++round) {
      const auto a = testing::RateOf(1, kSpan, [&](int) {
        return sender.value()->Send(base::Context(), "logging", body).error.ok();
      });
      const auto b = testing::RateOf(1, kSpan, [&](int) {
        auto req = otlp::Request("logging", points,
                                 base::UnixNanos(base::SystemClock().WallNow()));
        if (!req.ok()) return false;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(20));
        logs::ExportLogsServiceResponse resp;
        return stub
            ->Export(&ctx,
                     static_cast<const logs::ExportLogsServiceRequest&>(
                         *req->message),
                     &resp)
            .ok();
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
    state.counters["stub_points_per_s"] = testing::Median(reference);
    state.counters["ratio"] = testing::Median(ratio);
  }
}
BENCHMARK(BM_OtlpGrpcRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane::destination
