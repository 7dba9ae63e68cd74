// Line-protocol parsing throughput on one core: a 4 MiB payload of typical
// metric lines (measurement, 5 tags, 5 fields, nanosecond timestamps).
// Reported as bytes/s (MB/s) and items/s (points/s).

#include <benchmark/benchmark.h>

#include <string>

#include "src/models/points.h"

namespace {

using quorvane::models::ParsedPoints;
using quorvane::models::ParsePointsWithPrecision;
using quorvane::models::Time;

// `sorted` false puts the tags out of key order, which makes the parser
// copy every key to sort it.
std::string MakePayload(size_t size, bool sorted) {
  std::string out;
  out.reserve(size + 256);
  int64_t ts = 1797510896000000000;
  for (int i = 0; out.size() < size; ++i) {
    std::string dc = "dc=ams" + std::to_string(i % 5);
    std::string host = "host=server-" + std::to_string(1000 + i % 997);
    std::string rack = "rack=r" + std::to_string(i % 41);
    std::string region = "region=eu-west-" + std::to_string(i % 3);
    out += "system_cpu,";
    // In key order, as collectors send them, or shuffled.
    out += sorted ? dc + "," + host + "," + rack + "," + region
                  : host + "," + region + "," + dc + "," + rack;
    out += ",service=ingest usage_user=";
    out += std::to_string(i % 100);
    out += ".";
    out += std::to_string(i % 997);
    out += ",usage_system=0.";
    out += std::to_string(1 + i % 89);
    out += ",processes=";
    out += std::to_string(100 + i % 311);
    out += "i,online=true,state=\"running\" ";
    out += std::to_string(ts + int64_t{i} * 10000000);
    out += "\n";
  }
  return out;
}

const std::string& Payload(bool sorted = true) {
  static const std::string payload = MakePayload(4 << 20, true);
  static const std::string unsorted = MakePayload(4 << 20, false);
  return sorted ? payload : unsorted;
}

// Argument 1: tags in key order; 0: shuffled.
void BM_ParsePoints(benchmark::State& state) {
  const std::string& payload = Payload(state.range(0) == 1);
  size_t points = 0;
  for (auto _ : state) {
    ParsedPoints r = ParsePointsWithPrecision(
        payload, Time::FromUnixNano(1797510896000000000), "n");
    if (!r.error.ok()) state.SkipWithError(r.error.message().c_str());
    points = r.points.size();
    benchmark::DoNotOptimize(r.points.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(points));
}
BENCHMARK(BM_ParsePoints)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Parsing plus decoding every point's tags and fields, as the conversion
// into system points does.
void BM_ParseAndDecode(benchmark::State& state) {
  const std::string& payload = Payload();
  size_t points = 0;
  for (auto _ : state) {
    ParsedPoints r = ParsePointsWithPrecision(
        payload, Time::FromUnixNano(1797510896000000000), "n");
    for (auto& p : r.points) {
      auto f = p.Fields();
      if (!f.ok()) state.SkipWithError(f.error().message().c_str());
      benchmark::DoNotOptimize(p.Tags().size());
    }
    points = r.points.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(points));
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
