// OTLP export requests as the HTTP intake reads them, through the decoder
// and the conversion to points. The first byte picks the signal (its value
// mod 3: logs, metrics, traces) and the form (its value / 3 mod 2: binary
// protobuf, JSON); the rest is the body. Nothing may crash, and what
// decodes must convert.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/otlp/logs.h"
#include "src/otlp/metrics.h"
#include "src/otlp/request.h"
#include "src/otlp/traces.h"

namespace otlp = quorvane::otlp;

namespace {

// The intake bounds a body at 32 MiB; a fuzzer learns nothing more from
// inputs past a few hundred KiB.
constexpr size_t kMaxInput = 256 << 10;

template <typename Request, typename Convert>
void Run(std::string_view body, bool json, Convert convert) {
  Request req;
  quorvane::base::Error err = json ? otlp::UnmarshalJSON(body, &req)
                                   : otlp::UnmarshalProto(body, &req);
  if (err.ok()) (void)convert(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool json = (data[0] / 3) % 2 == 1;
  switch (data[0] % 3) {
    case 0:
      Run<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>(
          body, json, [](const auto& r) {
            return otlp::ParseLogRequest(r.resource_logs());
          });
      break;
    case 1:
      Run<opentelemetry::proto::collector::metrics::v1::
              ExportMetricsServiceRequest>(body, json, [](const auto& r) {
        return otlp::ParseResourceMetricsV2(r.resource_metrics());
      });
      break;
    default:
      Run<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>(
          body, json, [](const auto& r) {
            return otlp::ParseResourceSpans(r.resource_spans());
          });
      break;
  }
  return 0;
}
