// Fuzzes the text exposition parser and its conversion to points: it never
// crashes, an error comes with nothing, and every histogram sample the
// parser accepts makes its sum, count and bucket points.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/protocol/prometheus/text.h"
#include "src/source/prometheus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256 << 10)) return 0;
  namespace prom = quorvane::protocol::prometheus;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto families = prom::ParseText(input);
  auto points = quorvane::source::Prometheus(input);
  if (families.ok() != points.ok()) std::abort();
  if (!families.ok()) return 0;
  size_t want = 0;
  for (const prom::Family& f : *families) {
    for (const prom::Sample& s : f.samples) {
      switch (f.type) {
        case prom::MetricType::kHistogram:
          want += 2 + s.buckets.size();
          break;
        case prom::MetricType::kSummary:
          want += 2 + s.quantiles.size();
          break;
        default:
          want += 1;
      }
    }
  }
  if (points->size() != want) std::abort();
  return 0;
}
