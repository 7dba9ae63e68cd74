// Fuzzes the failure sample text, built from a record a worker sends: the
// payload read as a routed branch or a received batch, decoded into points
// and written as indented JSON within its size limit.
//
// Byte 0 picks the payload's form: even, the rest is the record's payload
// as the worker sent it (a received batch's JSON); odd, the rest is the
// point protobuf body of a routed branch.

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/engine/route.h"
#include "src/model/model.h"
#include "src/server/sample_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  quorvane::model::Item item;
  item.flow_id = "f";
  if (data[0] % 2 == 0) {
    item.payload = rest;
  } else {
    quorvane::engine::Prepared p;
    p.body = rest;
    auto payload = quorvane::engine::MarshalPrepared(p);
    if (!payload.ok()) return 0;
    item.payload = *payload;
    item.category = "logging";
  }
  const std::string text = quorvane::server::SampleText(item);
  if (text.size() > quorvane::server::kMaxSampleTextBytes) __builtin_trap();
  return 0;
}
