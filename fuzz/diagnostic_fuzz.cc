// Fuzzes what a diagnostic reads from outside: the request body the
// management server relays (even first byte), and a sampled upstream batch
// as the run shows it (odd first byte; byte 1 picks its format), which must
// stay within the sample's limits whatever the upstream sent.

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/diagnostic/diagnostic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::diagnostic::Report;
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0) {
    auto v = quorvane::base::json::Parse(rest);
    if (!v.ok()) return 0;
    quorvane::diagnostic::Request req;
    if (quorvane::diagnostic::ReadJson(*v, &req, true).ok()) {
      (void)req.Valid();
      (void)quorvane::diagnostic::ToValue(req);
    }
    return 0;
  }
  static const char* const kFormats[] = {"json", "ndjson", "text", "points",
                                         "protobuf"};
  quorvane::model::Batch batch;
  batch.format = kFormats[data[1] % 5];
  batch.data = rest;
  batch.received_at = 1;
  Report report;
  quorvane::diagnostic::AddSample(report, "m", batch,
                                  quorvane::base::SystemClock());
  if (report.sample.size() > quorvane::diagnostic::kMaxSampleText ||
      report.points > static_cast<int>(quorvane::diagnostic::kMaxSamplePoints)) {
    __builtin_trap();
  }
  return 0;
}
