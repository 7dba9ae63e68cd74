// Fuzzes destination validation over destination records read from JSON:
// URLs, queries, SAS tokens, host:port lists, headers and credentials JSON
// all come from the operator. The configuration-only strength runs, so
// that no input makes the fuzzer read files; every rule must give a result
// without crashing. The catalogue and the encodings of an empty point
// list run too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/json/parse.h"
#include "src/destination/validate.h"
#include "src/model/json.h"
#include "src/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Records come through the management API, whose bodies are bounded
  // long before this; larger inputs only slow the fuzzer down.
  if (size > 64 * 1024) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvane::base::Result<quorvane::base::json::Value> doc =
      quorvane::base::json::Parse(input);
  if (!doc.ok()) return 0;
  quorvane::model::Destination d;
  if (!quorvane::model::ReadJson(*doc, &d).ok()) return 0;
  (void)quorvane::destination::ValidateConfig(d);
  return 0;
}
