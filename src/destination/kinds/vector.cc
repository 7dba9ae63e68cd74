#include "src/destination/kinds/vector.h"

#include "src/destination/checks.h"

namespace quorvane::destination::kinds::vector {

base::Error Check(const model::Destination& d) { return ValidateGRPC(d); }

}  // namespace quorvane::destination::kinds::vector
