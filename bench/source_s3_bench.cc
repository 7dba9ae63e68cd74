// Reading an S3 notice's object into line batches: a 64 MiB object of
// 200-byte lines, gzipped, in npm s3rver on loopback (started by the
// benchmark), fetched in ranges, gunzipped, split into lines and cut into
// 1 MiB batches handed to an emit that keeps nothing; next to gunzip alone
// on the same compressed bytes held in memory.
//
// BM_S3ObjectRatio runs both in turns within one run and reports the
// decompressed bytes per second of each and their ratio (medians of the
// rounds); beside them, in seconds of the last round, the fetch alone and
// the line cutting of the in-memory object alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/aws/client.h"
#include "src/aws/testutil/s3rver.h"
#include "src/base/io.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/kinds/aws_s3.h"
#include "src/testing/rate.h"
#include "src/transport/decompress.h"
#include "src/transport/gzip.h"

namespace quorvane::source {
namespace {

constexpr size_t kObjectBytes = size_t{64} << 20;
constexpr size_t kLine = 200;

std::string Lines() {
  std::string out;
  out.reserve(kObjectBytes);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; out.size() + kLine <= kObjectBytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string line = "{\"ts\":" + std::to_string(1765962523000 + i) +
                       ",\"host\":\"web-" + std::to_string(x % 64) +
                       "\",\"path\":\"/api/v1/items/" +
                       std::to_string(x % 100000) + "\",\"status\":" +
                       std::to_string(200 + x % 5) + ",\"bytes\":" +
                       std::to_string(x % 9000) + ",\"msg\":\"";
    line.resize(kLine - 3, static_cast<char>('a' + x % 26));
    out += line + "\"}\n";
  }
  return out;
}

template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

void BM_S3ObjectRatio(benchmark::State& state) {
  constexpr int kRounds = 3;
  const std::string text = Lines();
  const std::string gz = transport::Gzip(text).value();
  for (auto _ : state) {
    std::string why;
    auto s3rver = aws::testutil::S3rver::Start("bench", &why);
    if (s3rver == nullptr) {
      state.SkipWithError(why.c_str());
      return;
    }
    const aws::S3Client s3(
        {.region = "us-east-1",
         .endpoint = s3rver->Endpoint(),
         .credentials = aws::StaticCredentials({"S3RVER", "S3RVER", ""})},
        true);
    if (!s3.Put(base::Context(), {.bucket = "bench", .key = "day.log.gz",
                                  .body = gz,
                                  .content_type = "text/plain"})
             .ok()) {
      state.SkipWithError("cannot store the object");
      return;
    }
    Adapter adapter;
    adapter.flow.source.type = "aws_s3";
    size_t emitted = 0, batches = 0;
    adapter.emit = [&](const base::Context&, model::Batch b) {
      emitted += b.data.has_value() ? b.data->size() : 0;
      ++batches;
      return base::Error();
    };
    // One read first, untimed: s3rver's first answers are its slowest.
    if (auto warm = s3.Open(base::Context(), "bench", "day.log.gz");
        !warm.ok() || !base::ReadAtMost(**warm, 1 << 30).ok()) {
      state.SkipWithError("cannot read the object");
      return;
    }
    std::vector<double> ours, reference, ratio;
    size_t ours_batches = 0;
    for (int round = 0; round < kRounds; ++round) {
      emitted = batches = 0;
      const double a = Seconds([&] {
        auto object = s3.Open(base::Context(), "bench", "day.log.gz");
        if (!object.ok()) return false;
        return kinds::ReadObjectLines(adapter, base::Context(), **object, true,
                                      {{"s3_key", "day.log.gz"}})
                   .ok() &&
               emitted == text.size();
      });
      ours_batches = batches;
      size_t plain = 0;
      const double b = Seconds([&] {
        base::StringReader src(gz);
        auto gunzip = transport::NewGzipReader(src);
        if (!gunzip.ok()) return false;
        std::vector<char> buf(64 << 10);
        while (true) {
          auto n = (*gunzip)->Read(buf.data(), buf.size());
          if (!n.ok()) return false;
          if (*n == 0) break;
          plain += *n;
        }
        return plain == text.size();
      });
      const double c = Seconds([&] {
        base::StringReader src(gz);
        return kinds::ReadObjectLines(adapter, base::Context(), src, true, {})
            .ok();
      });
      const double d = Seconds([&] {
        auto object = s3.Open(base::Context(), "bench", "day.log.gz");
        return object.ok() && base::ReadAtMost(**object, 1 << 30).ok();
      });
      state.counters["lines_in_memory_s"] = c;
      state.counters["fetch_s"] = d;
      state.counters["ours_s"] = a;
      state.counters["gunzip_s"] = b;
      if (a <= 0 || b <= 0) {
        state.SkipWithError("the read failed");
        return;
      }
      ours.push_back(text.size() / a);
      reference.push_back(text.size() / b);
      ratio.push_back(b / a);
    }
    state.counters["bytes_per_s"] = testing::Median(ours);
    state.counters["gunzip_bytes_per_s"] = testing::Median(reference);
    state.counters["ratio"] = testing::Median(ratio);
    state.counters["batches"] = static_cast<double>(ours_batches);
    state.counters["gzip_mib"] = static_cast<double>(gz.size()) / (1 << 20);
  }
}
BENCHMARK(BM_S3ObjectRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane::source
