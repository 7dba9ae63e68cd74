#include "src/destination/kinds/clickhouse.h"

#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::clickhouse {

// Table and database go into the statement unquoted.
base::Error Check(const model::Destination& d) {
  QV_RETURN_IF_ERROR(CheckTableName(d.config));
  if (!Identifier(kind::String(d.config, "database", "default"))) {
    return base::Error::New("ClickHouse 库名无效");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::clickhouse
