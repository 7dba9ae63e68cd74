// Beats frames as a shipper sends them, compressed frames included.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/io.h"
#include "src/source/kinds/logstash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  base::StringReader r(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)source::kinds::ReadBeats(
      r, 0, [](model::Batch) { return base::Error(); },
      [](std::string_view) { return base::Error(); });
  return 0;
}
