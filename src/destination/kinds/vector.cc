// Vector gRPC: every event of the branch in one PushEvents call.

#include "src/destination/kinds/vector.h"

#include <memory>
#include <utility>

#include "src/destination/checks.h"
#include "src/destination/grpc_family.h"
#include "src/protocol/vector/encode.h"

namespace quorvane::destination::kinds::vector {
namespace {

// Converts all points into a single request, and a failed conversion returns before any call is
// made. The message moves to the heap because GrpcRequest holds it by pointer; the path must name
// the service and method exactly.
base::Result<GrpcRequest> Build(const SendCall& call) {
  QV_ASSIGN_OR_RETURN(
      ::vector::PushEventsRequest req,
      protocol::vector::Request(call.category, call.points));
  return GrpcRequest{
      std::make_unique<::vector::PushEventsRequest>(std::move(req)),
      "/vector.Vector/PushEvents"};
}

}  // namespace

// Bound as the kind's early hook, so it sees only the destination and no points.
base::Error Check(const model::Destination& d) { return ValidateGRPC(d); }

SendResult Send(const SendCall& call) {
  return SendGRPC(call, GrpcKind{.build = &Build,
                                 .otlp = false,
                                 .too_large = "Vector gRPC 请求超过 16 MiB 上限"});
}

void Probe(const kind::ProbeCall& call) {
  GrpcHealthProbe(call, GrpcHealth::kVector,
                  kind::DestinationHeaders(call.config));
}

}  // namespace quorvane::destination::kinds::vector
