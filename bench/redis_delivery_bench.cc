// Delivery of 500-point branches to a Redis list on loopback
// (redis-server started by the benchmark): the whole send of the Redis
// destination (the branch decoded, each point encoded as ndjson, one RPUSH
// pipeline written and its replies read) next to the least any client
// does for the same messages: the same RPUSH pipeline, encoded once
// beforehand, written to a raw socket and its 500 replies read.
//
// BM_RedisRatio runs both in turns within one run and reports points per
// second of each and their ratio (medians of the rounds).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/encoding.h"
#include "src/destination/sender.h"
#include "src/point/decode.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/redis/client.h"
#include "src/testing/process.h"
#include "src/testing/rate.h"
#include "src/testing/temp_dir.h"
#include "src/transport/conn.h"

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

// The branch's RPUSH pipeline, encoded as the destination encodes it.
std::string Pipeline(const std::string& body) {
  std::vector<point::Point> points;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  (void)dec->Decode(body, &points,
                    {point::WithPrecision(point::Precision::kNanosecond)});
  std::string wire;
  for (const point::Point& pt : points) {
    auto one = Encode(std::span<const point::Point>(&pt, 1), "logging",
                      "ndjson");
    redis::AppendCommand(&wire, {"RPUSH", "raw", one.value().body});
  }
  return wire;
}

struct Server {
  testing::TempDir dir;
  int port = testing::FreePort();
  testing::Process process{
      "redis-server",
      {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir",
       dir.path(), "--save", "", "--appendonly", "no"}};
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  bool Up() { return testing::WaitForTcp(port); }
  void Flush() {
    auto c = redis::Client::Dial(base::Context(), {.address = address()});
    std::string wire;
    redis::AppendCommand(&wire, {"FLUSHALL"});
    if (c.ok()) (void)c.value()->Pipeline(base::Context(), wire, 1);
  }
};

void BM_RedisRatio(benchmark::State& state) {
  constexpr int kRounds = 7;
  constexpr auto kSpan = std::chrono::milliseconds(500);
  const std::string body = Branch();
  const std::string wire = Pipeline(body);
  for (auto _ : state) {
    Server server;
    if (!server.Up()) {
      state.SkipWithError("redis-server did not start");
      return;
    }
    model::Destination d;
    d.id = "bench";
    d.name = "bench";
    d.type = "redis";
    d.config = std::move(base::json::Parse(R"({"address":")" +
                                           server.address() +
                                           R"(","key":"ours"})"))
                   .value();
    auto sender = Sender::New(nullptr, d);
    auto raw = transport::Conn::Dial(base::Context(), "tcp", server.address(),
                                     nullptr);
    if (!sender.ok() || !raw.ok()) {
      state.SkipWithError("cannot connect");
      return;
    }
    std::vector<double> ours, reference, ratio;
    std::vector<char> buf(1 << 16);
    for (int round = 0; round < kRounds; ++round) {
      const auto a = testing::RateOf(1, kSpan, [&](int) {
        return sender.value()->Send(base::Context(), "logging", body).error.ok();
      });
      const auto b = testing::RateOf(1, kSpan, [&](int) {
        if (!raw.value()->Write(base::Context(), wire).ok()) return false;
        // Every reply is one integer line.
        int lines = 0;
        while (lines < kPoints) {
          auto n = raw.value()->Read(base::Context(), buf.data(), buf.size());
          if (!n.ok() || n.value() == 0) return false;
          for (size_t i = 0; i < n.value(); ++i) lines += buf[i] == '\n';
        }
        return true;
      });
      server.Flush();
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
BENCHMARK(BM_RedisRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane::destination
