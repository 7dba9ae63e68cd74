// Fuzzes what the S3-notice consumer reads from outside: the notice (bare
// or inside an SNS envelope) with its URL-encoded keys, and an object's
// bytes cut into line batches, plain and as gzip. None may crash; every
// batch ends in a line feed and the batches together never hold more
// lines' bytes than came in, plus one line feed per line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/io.h"
#include "src/base/url.h"
#include "src/source/adapter.h"
#include "src/source/kinds/aws_s3.h"

namespace {

constexpr size_t kMaxInput = 256 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bool test_event = false;
  auto records = quorvane::source::kinds::S3NoticeRecords(in, &test_event);
  if (records.ok()) {
    if (test_event != records->empty()) std::abort();
    for (const auto& r : *records) {
      if (r.key.size() > size || r.bucket.size() > size) std::abort();
      (void)quorvane::base::QueryUnescape(r.key);
    }
  }
  quorvane::source::Adapter adapter;
  size_t emitted = 0;
  adapter.emit = [&](const quorvane::base::Context&,
                     quorvane::model::Batch b) {
    if (!b.data.has_value() || b.data->empty() || b.data->back() != '\n') {
      std::abort();
    }
    emitted += b.data->size();
    return quorvane::base::Error();
  };
  for (const bool gzip : {false, true}) {
    emitted = 0;
    quorvane::base::StringReader r(in);
    const auto err = quorvane::source::kinds::ReadObjectLines(
        adapter, quorvane::base::Context(), r, gzip, {});
    if (!gzip && err.ok() && emitted > 2 * size + 1) std::abort();
  }
  return 0;
}
