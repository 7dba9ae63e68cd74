// Encoding and decoding of a protobuf point payload the size of one chunk of
// the delivery engine: 500 points of 10 key/values each.

#include <benchmark/benchmark.h>

#include <string>

#include "src/point/point_pb.h"

namespace quorvane::point {
namespace {

// Measures the protobuf point codec on one fixed payload: sizing it, encoding it into a kept
// buffer or a new string, and decoding it. MakePayload builds the input before each timed loop,
// and SetCounters turns iterations into points and bytes per second, so the results can be
// compared with each other.
constexpr int kPoints = 500;
constexpr int kKVs = 10;

// With ten fields, each case of k % 5 occurs twice, and the string of case 0 is the tag. Point 20
// gets "host-3" at k = 0, 7.0 at k = 2 and 20006 at k = 6.
PBPoints MakePayload() {
  PBPoints pts;
  for (int i = 0; i < kPoints; ++i) {
    PBPoint p;
    p.name = "cpu";
    for (int k = 0; k < kKVs; ++k) {
      Field f;
      f.key = "key_" + std::to_string(k);
      switch (k % 5) {
        case 0:
          f.val = Field_S{"host-" + std::to_string(i % 17)};
          f.is_tag = true;
          break;
        case 1:
          f.val = Field_I{int64_t{1000} * i + k};
          break;
        case 2:
          f.val = Field_F{i * 0.25 + k};
          break;
        case 3:
          f.val = Field_U{static_cast<uint64_t>(i) << 20};
          break;
        default:
          f.val = Field_S{"some text value"};
      }
      p.fields.push_back(std::move(f));
    }
    p.time = int64_t{1765900000000000000} + i;
    pts.arr.push_back(std::move(p));
  }
  return pts;
}

// Expects the bytes of a single payload and has to run after the loop, when the iteration count is
// final.
void SetCounters(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The encoder's way: measure, then write into a buffer it keeps.
void BM_EncodeSizedBuffer(benchmark::State& state) {
  const PBPoints pts = MakePayload();
  std::string buf(pts.Size(), '\0');
  for (auto _ : state) {
    // Sizing is repeated in each pass because it is part of the encoder's cost; the buffer already
    // fits, so the resize below does not run for this constant payload.
    const size_t n = pts.Size();
    if (buf.size() < n) buf.resize(n);
    auto written = pts.MarshalToSizedBuffer(buf.data(), n);
    benchmark::DoNotOptimize(written);
    // Makes the compiler treat the bytes written to buf as used, so the writes can't be dropped.
    benchmark::ClobberMemory();
  }
  SetCounters(state, buf.size());
}
BENCHMARK(BM_EncodeSizedBuffer);

void BM_EncodeMarshal(benchmark::State& state) {
  const PBPoints pts = MakePayload();
  size_t bytes = 0;
  for (auto _ : state) {
    // Unlike the kept buffer above, each pass makes and frees its own output.
    auto out = pts.Marshal();
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  SetCounters(state, bytes);
}
BENCHMARK(BM_EncodeMarshal);

void BM_Size(benchmark::State& state) {
  const PBPoints pts = MakePayload();
  for (auto _ : state) benchmark::DoNotOptimize(pts.Size());
  SetCounters(state, pts.Size());
}
BENCHMARK(BM_Size);

void BM_Decode(benchmark::State& state) {
  const std::string bytes = *MakePayload().Marshal();
  for (auto _ : state) {
    // Starts empty in each pass, so nothing decoded earlier is carried over.
    PBPoints pts;
    base::Error err = pts.Unmarshal(bytes);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(pts);
  }
  SetCounters(state, bytes.size());
}
BENCHMARK(BM_Decode);

}  // namespace
}  // namespace quorvane::point
