#include "src/destination/kinds/http.h"

#include "src/kind/config.h"

namespace quorvane::destination::kinds::http {

// A protobuf body is already what the endpoint receives: it is checked on
// the wire and forwarded rather than decoded.
bool Forwards(const model::Destination& d) {
  return kind::String(d.config, "encoding", "ndjson") == "protobuf";
}

}  // namespace quorvane::destination::kinds::http
