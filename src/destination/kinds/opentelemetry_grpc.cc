#include "src/destination/kinds/opentelemetry_grpc.h"

#include "src/destination/checks.h"

namespace quorvane::destination::kinds::opentelemetry_grpc {

base::Error Check(const model::Destination& d) { return ValidateGRPC(d); }

}  // namespace quorvane::destination::kinds::opentelemetry_grpc
