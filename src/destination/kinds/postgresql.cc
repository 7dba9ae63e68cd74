// PostgreSQL: each branch one transaction, its rows inserted by one
// statement queued once per point and sent in one exchange.

#include "src/destination/kinds/postgresql.h"

#include <memory>
#include <utility>
#include <vector>

#include "src/base/json_writer.h"
#include "src/base/strings.h"
#include "src/destination/checks.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/point/json.h"
#include "src/postgres/client.h"
#include "src/postgres/options.h"
#include "src/postgres/probe.h"

namespace quorvane::destination::kinds::postgresql {
namespace {

struct PgConnection : Connection {
  explicit PgConnection(std::unique_ptr<postgres::Conn> c)
      : conn(std::move(c)) {}
  std::unique_ptr<postgres::Conn> conn;
  bool create_tried = false;  // "create_table" runs once per connection
};

bool ValidTable(std::string_view table) {
  for (std::string_view part : base::Split(table, '.')) {
    if (!Identifier(part)) return false;
  }
  return true;
}

// Every part quoted, so the name keeps its letter case.
std::string QuotedTable(std::string_view table) {
  std::string out;
  for (std::string_view part : base::Split(table, '.')) {
    if (!out.empty()) out += '.';
    out += '"';
    out += part;
    out += '"';
  }
  return out;
}

// The five text parameters of one point's row.
struct Row {
  std::string measurement, tags, fields, timestamp;
};

base::Result<Row> EncodeRow(const point::Point& pt, std::string_view category,
                            base::JsonWriter& w) {
  const OutputRecord rec = Record(pt, category);
  Row row{.measurement = rec.measurement,
          .tags = {},
          .fields = {},
          .timestamp = std::to_string(rec.timestamp)};
  w.BeginObject();
  for (const auto& [key, value] : rec.tags) w.StringMember(key, value);
  w.EndObject();
  QV_ASSIGN_OR_RETURN(row.tags, w.Finish());
  w.BeginObject();
  for (const auto& [key, value] : rec.fields) {
    w.Key(key);
    point::WritePlainValue(w, value);
  }
  w.EndObject();
  base::Result<std::string> fields = w.Finish();
  // The only value the writer refuses is a float without a JSON form,
  // which no retry will give one.
  if (!fields.ok()) return PermanentError(std::string(kUnfitFloat));
  row.fields = std::move(fields).value();
  return row;
}

base::Result<std::unique_ptr<PgConnection>> Open(const SendCall& call) {
  const model::Destination& d = call.destination;
  QV_ASSIGN_OR_RETURN(
      postgres::Options options,
      postgres::OptionsFrom(d.config, AddressOr(d, "url"),
                            /*destination=*/true));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<postgres::Conn> conn,
                      postgres::Conn::Connect(call.ctx, options));
  return std::make_unique<PgConnection>(std::move(conn));
}

}  // namespace

base::Error Check(const model::Destination& d) {
  return CheckTableName(d.config);
}

std::string CreateStatement(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + QuotedTable(table) +
         " (measurement TEXT NOT NULL,tags JSONB NOT NULL,fields JSONB NOT "
         "NULL,timestamp BIGINT NOT NULL,category TEXT NOT NULL)";
}

std::string InsertStatement(std::string_view table) {
  return "INSERT INTO " + QuotedTable(table) +
         " (measurement,tags,fields,timestamp,category) "
         "VALUES($1,$2::jsonb,$3::jsonb,$4,$5)";
}

SendResult Send(const SendCall& call) {
  const base::json::Value& config = call.destination.config;
  const std::string_view table = kind::String(config, "table");
  if (!ValidTable(table))
    return {0, PermanentError(std::string(kInvalidTable))};

  std::unique_ptr<Connection> scratch;
  base::Result<PgConnection*> opened =
      Connected<PgConnection>(call, &scratch, [&] { return Open(call); });
  if (!opened.ok()) return {0, opened.error()};
  PgConnection& pg = *opened.value();
  postgres::Conn& conn = *pg.conn;
  if (BoolSetting(call.destination, "create_table") && !pg.create_tried) {
    pg.create_tried = true;
    base::Error err = conn.Exec(call.ctx, CreateStatement(table));
    if (!err.ok()) return {0, err};
  }

  // Every row is encoded before the transaction opens: a point that
  // cannot be stored costs the server nothing.
  std::vector<Row> rows;
  rows.reserve(call.points.size());
  base::JsonWriter w;
  for (const point::Point& pt : call.points) {
    base::Result<Row> row = EncodeRow(pt, call.category, w);
    if (!row.ok()) return {0, row.error()};
    rows.push_back(std::move(row).value());
  }
  const std::string category(call.category);
  std::vector<const char*> values;
  values.reserve(rows.size() * 5);
  for (const Row& r : rows) {
    values.insert(values.end(),
                  {r.measurement.c_str(), r.tags.c_str(), r.fields.c_str(),
                   r.timestamp.c_str(), category.c_str()});
  }

  base::Error err = conn.Exec(call.ctx, "BEGIN");
  if (!err.ok()) return {0, err};
  err = conn.Pipeline(call.ctx, InsertStatement(table),
                      {.width = 5, .values = values});
  if (err.ok()) err = conn.Exec(call.ctx, "COMMIT");
  if (!err.ok() && conn.InTransaction()) {
    // A refused row leaves the transaction failed; the connection stays
    // usable once it is rolled back. A connection lost meanwhile took the
    // transaction with it.
    (void)conn.Exec(call.ctx, "ROLLBACK");
  }
  return {0, err};
}

void Probe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(
      call.checks,
      quorvane::postgres::Probe(call.ctx, call.config, /*destination=*/true));
}

}  // namespace quorvane::destination::kinds::postgresql
