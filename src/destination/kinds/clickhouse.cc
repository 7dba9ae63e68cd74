/*
 * Inserts points into a ClickHouse table with one HTTP request. Send passes Build to SendHTTP,
 * which handles the exchange; Build puts the INSERT statement in the URL query and the rows in the
 * body. Check applies the name rules to the settings beforehand.
 */
#include "src/destination/kinds/clickhouse.h"

#include <fmt/format.h>

#include "src/destination/checks.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/http_family.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::clickhouse {
namespace {

// Both names go into the statement unquoted, so anything but a plain
// identifier is refused for good.
base::Error Build(const SendCall& call, HttpParts* parts) {
  const base::json::Value& config = call.destination.config;
  const std::string_view database = kind::String(config, "database", "default");
  const std::string_view table = kind::String(config, "table");
  // Repeats the test made by Check, so the statement is never formatted with a name that fails it.
  // The result is permanent because a retry would carry the same name.
  if (!Identifier(database) || !Identifier(table)) {
    return PermanentError("ClickHouse 库／表名称无效");
  }
  // With the default names the statement reads INSERT INTO default.quorvane FORMAT JSONEachRow,
  // which matches the ndjson body of one object per line.
  SetQuery(&parts->url, {{"query", fmt::format("INSERT INTO {}.{} FORMAT "
                                               "JSONEachRow",
                                               database, table)}});
  QV_ASSIGN_OR_RETURN(EncodedBody body,
                      Encode(call.points, call.category, "ndjson"));
  parts->body = std::move(body.body);
  parts->content_type = "application/x-ndjson";
  return base::Error();
}

}  // namespace

// Table and database go into the statement unquoted.
base::Error Check(const model::Destination& d) {
  QV_RETURN_IF_ERROR(CheckTableName(d.config));
  if (!Identifier(kind::String(d.config, "database", "default"))) {
    return base::Error::New("ClickHouse 库名无效");
  }
  return base::Error();
}

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build});
}

}  // namespace quorvane::destination::kinds::clickhouse
