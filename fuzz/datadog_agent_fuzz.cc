// Fuzzes the agent intake's decoders (series v1 JSON, series v2 and sketch
// protobuf, traces as JSON, MessagePack and the v0.5 dictionary layout)
// through Adapter::HTTP with an emit step that keeps nothing.
//
// Byte 0 picks the path and Content-Type; the rest is the body. Checked:
// no crash, and a request that fails emits nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/io.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/push.h"

namespace {

struct Route {
  const char* path;
  const char* type;
};
constexpr Route kRoutes[] = {
    {"api/v1/series", "application/json"},
    {"api/v2/series", "application/x-protobuf"},
    {"api/beta/sketches", "application/x-protobuf"},
    {"v0.4/traces", "application/msgpack"},
    {"v0.3/traces", "application/json"},
    {"v0.5/traces", "application/msgpack"},
    {"api/v2/logs", "application/json"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  if (size < 1) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  source::Adapter a;
  a.flow.id = "f";
  a.flow.source.type = "datadog_agent";
  size_t emitted = 0;
  a.emit_all = [&](const base::Context&, std::vector<model::Batch> batches) {
    emitted += batches.size();
    return base::Error();
  };
  base::StringReader reader(body);
  source::PushRequest req;
  req.path = route.path;
  req.headers = {{"Content-Type", route.type}};
  req.body = &reader;
  const source::PushResult r = a.HTTP(req);
  if (!r.error.ok() && emitted != 0) {
    std::fprintf(stderr, "a failed request emitted\n");
    std::abort();
  }
  return 0;
}
