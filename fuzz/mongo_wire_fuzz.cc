// Fuzzes the wire reader of the MongoDB test peer (src/mongo/testutil):
// any bytes as one message. A message read has a length within the bound
// and documents that libbson writes as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/mongo/testutil/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = quorvane::mongo::testutil;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const quorvane::base::Result<size_t> len = wire::MessageLength(input);
  const quorvane::base::Result<wire::Request> req = wire::ParseRequest(input);
  if (!req.ok()) return 0;
  if (!len.ok() || *len != size || size > wire::kMaxMessage) std::abort();
  for (const std::string& doc : req->documents) {
    if (wire::DocumentJson(doc).empty()) std::abort();
  }
  return 0;
}
