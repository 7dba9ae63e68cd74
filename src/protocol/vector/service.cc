/*
 * Answers both methods of the Vector service with UNIMPLEMENTED and a text naming the method,
 * leaving request and response untouched, and adds a receiver to a server builder.
 */
#include "src/protocol/vector/service.h"

namespace quorvane::protocol::vector {

grpc::Status UnimplementedVectorServer::PushEvents(
    grpc::ServerContext*, const ::vector::PushEventsRequest*,
    ::vector::PushEventsResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method PushEvents not implemented");
}

grpc::Status UnimplementedVectorServer::HealthCheck(
    grpc::ServerContext*, const ::vector::HealthCheckRequest*,
    ::vector::HealthCheckResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method HealthCheck not implemented");
}

void RegisterVectorServer(grpc::ServerBuilder* builder,
                          UnimplementedVectorServer* impl) {
  // Has to happen before the builder's BuildAndStart, which takes the services registered so far.
  builder->RegisterService(impl);
}

}  // namespace quorvane::protocol::vector
