#pragma once

// The server side of the Vector service as the generated code leaves it,
// with the answers a receiver gives for a method it does not implement.
//
// Thread-safety: no state; calls may arrive on any of the server's threads.

#include <grpcpp/grpcpp.h>

#include "vector.grpc.pb.h"

namespace quorvane::protocol::vector {

// The base of every receiver: a method left out answers Unimplemented with
// "method PushEvents not implemented" or "method HealthCheck not
// implemented".
class UnimplementedVectorServer : public ::vector::Vector::Service {
 public:
  grpc::Status PushEvents(grpc::ServerContext* ctx,
                          const ::vector::PushEventsRequest* request,
                          ::vector::PushEventsResponse* response) override;
  grpc::Status HealthCheck(grpc::ServerContext* ctx,
                           const ::vector::HealthCheckRequest* request,
                           ::vector::HealthCheckResponse* response) override;
};

// Serves `impl` from the server `builder` builds.
// REQUIRES: `impl` outlives that server.
void RegisterVectorServer(grpc::ServerBuilder* builder,
                          UnimplementedVectorServer* impl);

}  // namespace quorvane::protocol::vector
