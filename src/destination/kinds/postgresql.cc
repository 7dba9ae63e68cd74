#include "src/destination/kinds/postgresql.h"

#include "src/destination/checks.h"

namespace quorvane::destination::kinds::postgresql {

base::Error Check(const model::Destination& d) {
  return CheckTableName(d.config);
}

}  // namespace quorvane::destination::kinds::postgresql
