// The gzip of a gateway body: a point list of 100 event-collector records
// (the shape `make bench-e2e` pushes) compressed to a gzip stream at level
// 6 by zlib and by libdeflate, and by the transport's helper, which uses the
// cheaper of the two. Bytes are the uncompressed body; the label holds the
// compressed size.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/transport/gzip.h"

namespace quorvane {
namespace {

// Three benchmarks compress the same body, one through zlib, one through libdeflate and one
// through the transport's helper. The body is built before each timed loop and depends only on the
// record index, so their sizes and speeds can be compared. The two direct ones reuse one
// compressor and one output buffer across iterations, and a failed compression aborts the process.
// The size from the last iteration goes into the label.
std::string EventBody() {
  static const char* const kLevels[] = {"info", "warn", "error", "debug"};
  point::PBPoints pbs;
  for (int i = 1; i <= 100; ++i) {
    point::PBPoint pb;
    pb.name = "splunk_hec";
    // Dropping the leading 1 leaves four zero-padded digits: i = 1 gives 10037 and so "0037", i =
    // 100 gives 13700 and so "3700".
    const std::string item = std::to_string(10000 + i * 37).substr(1);
    const auto tag = [](std::string k, std::string v) {
      return point::NewKV(std::move(k), std::move(v),
                          {point::WithKVTagSet(true)});
    };
    pb.fields = {
        tag("host", "web-" + std::to_string(10 + i % 16)),
        tag("source", "/var/log/app/access.log"),
        tag("sourcetype", "app"),
        tag("source_type", "splunk_hec"),
        tag("quorvane_flow", "bench"),
        point::NewKV("message", "GET /api/v1/items/" + item + " completed"),
        point::NewKV("level", kLevels[i % 4]),
        point::NewKV("status", int64_t{200}),
        point::NewKV("latency_ms", int64_t{i % 97}),
        point::NewKV("user", "u" + std::to_string(10000 + i * 13 % 10000))};
    // Records lie 1.001 s apart in nanoseconds. The product needs 64 bits, since a 32-bit int
    // would overflow from i = 3.
    pb.time = 1765960000000000000 + int64_t{i} * 1001000000;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

void Report(benchmark::State& state, size_t in, size_t out) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.SetLabel(std::to_string(in) + " -> " + std::to_string(out));
}

void BM_GzipZlib(benchmark::State& state) {
  const std::string body = EventBody();
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&zs, body.size()) + 32, '\0');
  size_t n = 0;
  for (auto _ : state) {
    // A finished stream takes no new input until reset; resetting also keeps the allocated state,
    // so setup stays out of the timing.
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means that all input and the trailer were written; a full output buffer would
    // return Z_OK and abort here.
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    n = out.size() - zs.avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&zs);
  Report(state, body.size(), n);
}
BENCHMARK(BM_GzipZlib);

void BM_GzipLibdeflate(benchmark::State& state) {
  const std::string body = EventBody();
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_gzip_compress_bound(c, body.size()), '\0');
  size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_gzip_compress(c, body.data(), body.size(), out.data(),
                                 out.size());
    // libdeflate returns 0 when the result does not fit the buffer.
    if (n == 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  Report(state, body.size(), n);
}
BENCHMARK(BM_GzipLibdeflate);

void BM_GzipHelper(benchmark::State& state) {
  const std::string body = EventBody();
  size_t n = 0;
  for (auto _ : state) {
    // The result is a new string in each iteration, so producing it is part of the measured time.
    base::Result<std::string> gz = transport::Gzip(body);
    if (!gz.ok()) std::abort();
    n = gz->size();
    benchmark::DoNotOptimize(gz->data());
  }
  Report(state, body.size(), n);
}
BENCHMARK(BM_GzipHelper);

}  // namespace
}  // namespace quorvane
