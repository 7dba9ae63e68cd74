// JSON reading on the hot paths, each through the streaming reader (on
// simdjson) beside the tree reader (on nlohmann-json) that it replaced:
//   - a payload of 10,000 points, plain form and protobuf-JSON form, into
//     points (the decoder's JSON step without its checks);
//   - a queued batch record of 1 KiB and 1 MiB of data;
//   - the bare parsers over the plain-form payload: walking every value
//     with the streaming reader, and building a tree.
// Items are points or records; one thread.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json/reader.h"
#include "src/model/json.h"
#include "src/point/encode.h"
#include "src/point/json.h"

namespace quorvane {
namespace {

constexpr int kPoints = 10'000;

// The points of bench/point_encoding_bench.cc: 3 tags and 7 fields.
std::vector<point::Point> MakePoints(bool pb) {
  using point::Value;
  std::vector<point::Point> pts;
  pts.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    point::KVs kvs;
    point::AddTag(kvs, "host", "host-" + std::to_string(i % 97));
    point::AddTag(kvs, "region", "eu-west-1");
    point::AddTag(kvs, "service", "checkout");
    point::Add(kvs, "usage_user", Value(i * 0.25));
    point::Add(kvs, "usage_system", Value(i * 0.125 + 1));
    point::Add(kvs, "requests", Value(int64_t{1000} * i));
    point::Add(kvs, "bytes_out",
               Value(uint64_t{1} << 20 | static_cast<uint64_t>(i)));
    point::Add(kvs, "healthy", Value(i % 2 == 0));
    point::Add(kvs, "message", Value("request served " + std::to_string(i)));
    point::Add(kvs, "latency_ms", Value(i % 500 + 0.5));
    point::PBPoint rec;
    rec.name = "http_server";
    rec.fields = std::move(kvs);
    rec.time = int64_t{1765900000000000000} + i;
    pts.emplace_back(std::move(rec));
    if (pb) pts.back().SetFlag(point::kFlagProtobuf);
  }
  return pts;
}

std::string Payload(bool pb) {
  auto e = point::GetEncoder({point::WithEncEncoding(point::Encoding::kJSON)});
  auto payloads = e->Encode(MakePoints(pb));
  if (!payloads.ok() || payloads->size() != 1) std::abort();
  return std::move((*payloads)[0]);
}

void Done(benchmark::State& state, size_t bytes, int items) {
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The decoder's path: the streaming reader, the tree where it refuses.
void BM_PointsStream(benchmark::State& state, bool pb) {
  const std::string payload = Payload(pb);
  std::vector<point::Point> pts;
  for (auto _ : state) {
    base::Error err = point::UnmarshalJSONPoints(payload, &pts);
    if (!err.ok() || pts.size() != kPoints) {
      state.SkipWithError(!err.ok() ? err.message().c_str() : "short decode");
      break;
    }
    benchmark::DoNotOptimize(pts.data());
  }
  Done(state, payload.size(), kPoints);
}
BENCHMARK_CAPTURE(BM_PointsStream, Plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PointsStream, Protobuf, true)
    ->Unit(benchmark::kMillisecond);

// The tree readers alone, as every document was read before.
void BM_PointsTree(benchmark::State& state, bool pb) {
  const std::string payload = Payload(pb);
  std::vector<point::Point> pts;
  for (auto _ : state) {
    pts.clear();
    auto j = point::ParseJSONText(payload);
    if (!j.ok()) {
      state.SkipWithError(j.error().message().c_str());
      break;
    }
    for (const base::json::Value& e : j->array()) {
      auto pt = point::PointFromJSON(e);
      if (!pt.ok()) std::abort();
      pts.push_back(std::move(pt).value());
    }
    benchmark::DoNotOptimize(pts.data());
  }
  Done(state, payload.size(), kPoints);
}
BENCHMARK_CAPTURE(BM_PointsTree, Plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PointsTree, Protobuf, true)->Unit(benchmark::kMillisecond);

// The bare parsers: every value visited by the streaming reader, or a tree
// built by the tree parser.
void BM_WalkStream(benchmark::State& state) {
  const std::string payload = Payload(false);
  base::json::Reader r;
  for (auto _ : state) {
    base::Error err = r.Start(payload);
    if (err.ok()) err = r.Skip();
    if (err.ok()) err = r.Finish();
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  Done(state, payload.size(), kPoints);
}
BENCHMARK(BM_WalkStream)->Unit(benchmark::kMillisecond);

void BM_ParseTree(benchmark::State& state) {
  const std::string payload = Payload(false);
  for (auto _ : state) {
    auto v = base::json::Parse(payload);
    if (!v.ok()) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v->size());
  }
  Done(state, payload.size(), kPoints);
}
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);

model::Batch MakeBatch(int64_t size) {
  return model::Batch{
      .format = "line_protocol",
      .category = "metric",
      .data = std::string(static_cast<size_t>(size), 'x'),
      .tags = {{"source_type", "http"}, {"quorvane_flow", "f1"}},
      .received_at = 1700000000000000000};
}

// A queued batch record: UnmarshalJson<Batch> takes the streaming reader.
void BM_BatchStream(benchmark::State& state) {
  const std::string text = *model::MarshalJson(MakeBatch(state.range(0)));
  for (auto _ : state) {
    auto b = model::UnmarshalJson<model::Batch>(text);
    if (!b.ok()) std::abort();
    benchmark::DoNotOptimize(b->data);
  }
  Done(state, text.size(), 1);
}
BENCHMARK(BM_BatchStream)->Arg(1 << 10)->Arg(1 << 20);

// The same record through the tree.
void BM_BatchTree(benchmark::State& state) {
  const std::string text = *model::MarshalJson(MakeBatch(state.range(0)));
  for (auto _ : state) {
    auto j = model::ParseJson(text);
    model::Batch b;
    if (!j.ok() || !model::ReadJson(*j, &b).ok()) std::abort();
    benchmark::DoNotOptimize(b.data);
  }
  Done(state, text.size(), 1);
}
BENCHMARK(BM_BatchTree)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quorvane
