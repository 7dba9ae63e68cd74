// Fuzzes the pipeline adapter's batch decoder, which reads the raw data of
// every queued batch.
//
// Byte 0 picks the format (modulo 5: json, ndjson, text, points,
// protobuf); the rest is the batch's data. The receipt time and a batch
// tag are fixed, so a run does not depend on the clock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/model/model.h"
#include "src/pipeline/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kFormats[] = {"json", "ndjson", "text", "points",
                                         "protobuf"};
  quorvane::model::Batch batch;
  batch.format = kFormats[data[0] % 5];
  batch.data = std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  batch.tags = {{"host", "fuzz"}};
  batch.received_at = 1797510896789123456;
  (void)quorvane::pipeline::Decode("m", batch);
  return 0;
}
