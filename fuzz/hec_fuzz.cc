// Fuzzes the event-collector decoder's single-pass reader against its tree
// reader: whatever the single-pass reader accepts, the tree reader accepts
// too and writes the very same records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/source/hec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> fast =
      quorvane::source::HecRecordsFast(body);
  if (!fast.has_value()) return 0;
  const quorvane::base::Result<std::string> tree =
      quorvane::source::HecRecordsTree(body);
  if (!tree.ok() || *tree != *fast) {
    std::fprintf(stderr, "the readers differ\n");
    std::abort();
  }
  return 0;
}
