/*
 * Polls PostgreSQL's per-database statistics and emits one point per database. PollPostgresql owns
 * the connection and opens it lazily inside the closure it gives PollEvery; each poll then runs
 * PostgresqlPoll on it, which sends one fixed query, checks the shape of the table, converts the
 * cells to integers and emits all points together. The statement timeout is a session setting,
 * made once after connecting, and PostgresqlPoll relies on it for the bound on the server's side.
 */
#include "src/source/kinds/postgresql_metrics.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/strconv.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/postgres/client.h"
#include "src/postgres/options.h"
#include "src/postgres/probe.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {
namespace {

// In the order of the columns after datname in kQuery: cells are matched to these names by
// position, so a change to one list has to be made in the other.
constexpr std::array<std::string_view, 14> kFields = {
    "numbackends", "xact_commit",  "xact_rollback", "blks_read",
    "blks_hit",    "tup_returned", "tup_fetched",   "tup_inserted",
    "tup_updated", "tup_deleted",  "conflicts",     "temp_files",
    "temp_bytes",  "deadlocks"};

constexpr std::string_view kQuery =
    "SELECT datname,numbackends,xact_commit,xact_rollback,blks_read,blks_hit,"
    "tup_returned,tup_fetched,tup_inserted,tup_updated,tup_deleted,conflicts,"
    "temp_files,temp_bytes,deadlocks FROM pg_stat_database WHERE datname IS "
    "NOT NULL";

// The server cancels the query itself at the bound; the wire waits a
// moment longer, so that the server's own error is the one that comes back.
constexpr auto kQueryBound = std::chrono::seconds(20);
// Makes the client's limit 20 + 2 = 22 s against the server's 20 s.
constexpr auto kWireGrace = std::chrono::seconds(2);
// PostgreSQL reads a bare number here as milliseconds, so 20000 is 20 s and has to be kept equal
// to kQueryBound.
constexpr std::string_view kStatementTimeout = "SET statement_timeout = 20000";

}  // namespace

void PostgresqlMetricsProbe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks, postgres::Probe(call.ctx, call.config,
                                                     /*destination=*/false));
}

base::Error PostgresqlPoll(Adapter& adapter, const base::Context& ctx,
                           postgres::Conn& conn) {
  auto [limited, cancel] = base::WithTimeout(ctx, kQueryBound + kWireGrace);
  base::Result<postgres::Conn::Table> table = conn.Query(limited, kQuery);
  cancel();
  if (!table.ok()) return table.error();
  // One column for datname and 14 for the fields make 15. The check comes before any cell is read,
  // because the indexing below relies on that width.
  if (table->width != static_cast<int>(kFields.size()) + 1) {
    return base::Error::New("postgres: the statistics query gave " +
                            std::to_string(table->width) + " columns");
  }
  std::vector<point::Point> points;
  points.reserve(table->rows());
  // The cells lie in one flat array, row after row. With 15 columns, row 2 starts at cell 30, and
  // its deadlocks value (f = 13) is cell 30 + 14 = 44.
  for (size_t r = 0; r < table->rows(); ++r) {
    const std::optional<std::string>* row =
        table->cells.data() + r * static_cast<size_t>(table->width);
    if (!row[0].has_value()) {
      return base::Error::New("postgres: datname is NULL");
    }
    point::KVs kvs;
    for (size_t f = 0; f < kFields.size(); ++f) {
      const std::optional<std::string>& cell = row[f + 1];
      // One NULL or non-integer cell fails the whole poll: points are emitted only after the loop,
      // so the databases already converted aren't sent either.
      if (!cell.has_value()) {
        return base::Error::New("postgres: " + std::string(kFields[f]) +
                                " is NULL, not an integer");
      }
      base::Result<int64_t> v = base::ParseInt(*cell);
      if (!v.ok()) {
        return base::Error::New("postgres: " + std::string(kFields[f]) +
                                " is not an integer: " + *cell);
      }
      kvs.push_back(point::NewKV(std::string(kFields[f]), *v));
    }
    point::AddTag(kvs, "database", *row[0]);
    points.push_back(point::NewPoint("postgresql", std::move(kvs)));
  }
  return adapter.Points(ctx, "metric", points);
}

base::Error PollPostgresql(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  // The string is the source's whole say: credentials and TLS are in it.
  QV_ASSIGN_OR_RETURN(postgres::Options options,
                      postgres::OptionsFrom(config, TextValue(config, "url"),
                                            /*destination=*/false));
  std::unique_ptr<postgres::Conn> conn;
  return PollEvery(adapter, ctx, [&]() -> base::Error {
    if (adapter.guard) QV_RETURN_IF_ERROR(adapter.guard());
    if (conn == nullptr) {
      // Connecting counts against the first poll's bound.
      auto [limited, cancel] = base::WithTimeout(ctx, kQueryBound);
      // Connecting and setting the timeout share one 20 s deadline.
      base::Result<std::unique_ptr<postgres::Conn>> made =
          postgres::Conn::Connect(limited, options);
      base::Error err = made.ok()
                            ? made.value()->Exec(limited, kStatementTimeout)
                            : made.error();
      cancel();
      QV_RETURN_IF_ERROR(err);
      // Kept only once the timeout is set. After a failure conn stays null and the half-prepared
      // connection is dropped, so the next call of the closure connects afresh.
      conn = std::move(made).value();
    }
    return PostgresqlPoll(adapter, ctx, *conn);
  });
}

}  // namespace quorvane::source::kinds
