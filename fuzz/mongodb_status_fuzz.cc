// Fuzzes the reading of a server status reply: any bytes as a BSON
// document, flattened into fields (at most 100 levels deep). Every field
// is a 64-bit integer or a double.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "src/mongo/document.h"
#include "src/point/val.h"
#include "src/source/kinds/mongodb_metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace qv = quorvane;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<qv::mongo::Document> doc =
      qv::mongo::Document::FromBytes(input);
  if (!doc.has_value()) return 0;
  qv::point::Dict fields;
  qv::source::kinds::FlattenBSON("", *doc, &fields);
  for (const auto& entry : fields) {
    const qv::point::Value& value = entry.second;
    if (!std::holds_alternative<int64_t>(value) &&
        !std::holds_alternative<double>(value)) {
      std::abort();
    }
  }
  return 0;
}
