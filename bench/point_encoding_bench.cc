// The service's main road for points: `Decode` of a payload of 10,000 points
// in each encoding (line protocol, protobuf with both readers, JSON), and
// `Encode` of 10,000 points into protobuf chunks of at most 500 points and
// 4 MiB, as the delivery engine does; and the streaming reader over one
// point of 1,000 and 40,000 fields. Items are points (fields for the wide
// point); one thread, so the rates are items per second per core.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/point/decode.h"
#include "src/point/encode.h"

namespace quorvane::point {
namespace {

constexpr int kPoints = 10'000;

// Points of a typical host metric: 3 tags and 7 fields of mixed kinds.
std::vector<Point> MakePoints() {
  std::vector<Point> pts;
  pts.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    KVs kvs;
    AddTag(kvs, "host", "host-" + std::to_string(i % 97));
    AddTag(kvs, "region", "eu-west-1");
    AddTag(kvs, "service", "checkout");
    Add(kvs, "usage_user", Value(i * 0.25));
    Add(kvs, "usage_system", Value(i * 0.125 + 1));
    Add(kvs, "requests", Value(int64_t{1000} * i));
    Add(kvs, "bytes_out", Value(uint64_t{1} << 20 | static_cast<uint64_t>(i)));
    Add(kvs, "healthy", Value(i % 2 == 0));
    Add(kvs, "message", Value("request served " + std::to_string(i)));
    Add(kvs, "latency_ms", Value(i % 500 + 0.5));
    PBPoint rec;
    rec.name = "http_server";
    rec.fields = std::move(kvs);
    rec.time = int64_t{1765900000000000000} + i;
    pts.emplace_back(std::move(rec));
  }
  return pts;
}

std::string EncodeAll(Encoding enc, const std::vector<Point>& pts) {
  auto e = GetEncoder({WithEncEncoding(enc)});
  auto payloads = e->Encode(pts);
  if (!payloads.ok() || payloads->size() != 1) std::abort();
  return std::move((*payloads)[0]);
}

void BM_Decode(benchmark::State& state, Encoding enc, bool streaming) {
  const std::string payload = EncodeAll(enc, MakePoints());
  std::vector<Point> pts;
  for (auto _ : state) {
    auto dec = GetDecoder({WithDecEncoding(enc), WithDecStreaming(streaming)});
    base::Error err = dec->Decode(payload, &pts);
    if (!err.ok() || pts.size() != kPoints) {
      state.SkipWithError(!err.ok() ? err.message().c_str() : "short decode");
      break;
    }
    benchmark::DoNotOptimize(pts.data());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

BENCHMARK_CAPTURE(BM_Decode, LineProtocol, Encoding::kLineProtocol, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, Protobuf, Encoding::kProtobuf, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ProtobufStreaming, Encoding::kProtobuf, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, JSON, Encoding::kJSON, false)
    ->Unit(benchmark::kMillisecond);

// One point of many fields through the streaming reader; items are fields,
// so equal rates for both sizes mean time linear in the field count.
void BM_DecodeStreamingManyFields(benchmark::State& state) {
  KVs kvs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    Add(kvs, "field_" + std::to_string(i), Value(i));
  }
  PBPoint rec;
  rec.name = "wide";
  rec.fields = std::move(kvs);
  rec.time = int64_t{1765900000000000000};
  std::vector<Point> one;
  one.emplace_back(std::move(rec));
  const std::string payload = EncodeAll(Encoding::kProtobuf, one);
  std::vector<Point> pts;
  for (auto _ : state) {
    auto dec = GetDecoder(
        {WithDecEncoding(Encoding::kProtobuf), WithDecStreaming(true)});
    base::Error err = dec->Decode(payload, &pts);
    if (!err.ok() || pts.size() != 1) {
      state.SkipWithError(!err.ok() ? err.message().c_str() : "no point");
      break;
    }
    benchmark::DoNotOptimize(pts.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeStreamingManyFields)
    ->Arg(1'000)
    ->Arg(40'000)
    ->Unit(benchmark::kMillisecond);

// Chunks of at most 500 points and about 4 MiB, one callback per chunk.
void BM_EncodeProtobufChunks(benchmark::State& state) {
  const std::vector<Point> pts = MakePoints();
  const std::span<const Point> all(pts);
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf),
                           WithEncBatchBytes(4 << 20),
                           WithEncFn([&](int, std::string_view p) {
                             bytes += p.size();
                             return base::Error();
                           })});
    for (size_t off = 0; off < all.size(); off += 500) {
      auto payloads = enc->Encode(
          all.subspan(off, std::min<size_t>(500, all.size() - off)));
      if (!payloads.ok()) {
        state.SkipWithError(payloads.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(payloads->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeProtobufChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::point
