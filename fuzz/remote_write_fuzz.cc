// Fuzzes the remote-write intake: the snappy block with its declared
// length, the WriteRequest and the native histograms. It never crashes, a
// declared length over the limit is refused before decoding, and a valid
// histogram's bucket walk yields as many buckets as it holds counts (plus
// the zero bucket when that counted anything).

#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/protocol/prometheus/remote_write.h"
#include "src/source/kinds/prometheus_remote_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256 << 10)) return 0;
  namespace prom = quorvane::protocol::prometheus;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t declared = 0;
  const bool header =
      snappy::GetUncompressedLength(input.data(), input.size(), &declared);
  auto req = prom::DecodeRemoteWrite(input);
  if (header && declared > prom::kMaxRemoteWriteBytes &&
      !(!req.ok() && req.error().Is(prom::ErrRemoteWriteTooLarge))) {
    std::abort();
  }
  if (!req.ok()) return 0;
  for (const auto& ts : req->timeseries()) {
    for (const auto& h : ts.histograms()) {
      const prom::FloatHistogram f = prom::ToFloat(h);
      if (!prom::Validate(f).ok()) continue;
      size_t n = 0;
      prom::ForEachBucket(f, [&](double, double) { ++n; });
      const size_t want =
          f.positive.size() + f.negative.size() + (f.zero_count > 0 ? 1 : 0);
      if (n != want) std::abort();
    }
  }
  (void)quorvane::source::kinds::RemoteWritePoints(input);
  return 0;
}
