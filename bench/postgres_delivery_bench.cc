// Delivery of 500-point branches to a PostgreSQL table on loopback (a
// throw-away server started by the benchmark): the whole send of the
// PostgreSQL destination (the branch decoded, tags and fields written as
// JSON, BEGIN, the inserts queued in pipeline mode and sent in one
// exchange, COMMIT) next to the least a libpq client does for the same
// rows: the same transaction and pipeline with the parameters encoded once
// beforehand.
//
// BM_PostgresRatio runs both in turns within one run and reports rows per
// second of each and their ratio (medians of the rounds).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/destination/encoding.h"
#include "src/destination/kinds/postgresql.h"
#include "src/destination/sender.h"
#include "src/point/decode.h"
#include "src/point/json.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/postgres.h"
#include "src/testing/rate.h"

namespace quorvane::destination {
namespace {

constexpr int kPoints = 500;

std::string Branch() {
  point::PBPoints pbs;
  for (int i = 0; i < kPoints; ++i) {
    point::PBPoint pb;
    pb.name = "nginx";
    pb.fields = {
        point::NewKV("host", "web-" + std::to_string(i % 8),
                     {point::WithKVTagSet(true)}),
        point::NewKV("message",
                     "10.1.2." + std::to_string(i % 250) +
                         " - - [17/Dec/2026:09:08:43 +0000] \"GET /api/v1/"
                         "items/" +
                         std::to_string(i * 7919 % 100000) +
                         " HTTP/1.1\" 200 " + std::to_string(i * 31 % 9000)),
        point::NewKV("bytes", int64_t{i * 31 % 9000}),
        point::NewKV("duration", 0.001 * (i % 97)),
    };
    pb.time = 1765962523000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// The branch's insert parameters, five texts per row, as the destination
// encodes them.
std::vector<std::string> Params(const std::string& body) {
  std::vector<point::Point> points;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  (void)dec->Decode(body, &points,
                    {point::WithPrecision(point::Precision::kNanosecond)});
  std::vector<std::string> out;
  base::JsonWriter w;
  for (const point::Point& pt : points) {
    const OutputRecord rec = Record(pt, "logging");
    out.push_back(rec.measurement);
    w.BeginObject();
    for (const auto& [k, v] : rec.tags) w.StringMember(k, v);
    w.EndObject();
    out.push_back(w.Finish().value());
    w.BeginObject();
    for (const auto& [k, v] : rec.fields) {
      w.Key(k);
      point::WritePlainValue(w, v);
    }
    w.EndObject();
    out.push_back(w.Finish().value());
    out.push_back(std::to_string(rec.timestamp));
    out.push_back(rec.category);
  }
  return out;
}

bool Ok(PGresult* res) {
  const ExecStatusType s = PQresultStatus(res);
  PQclear(res);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// The reference: one transaction, the rows pipelined, blocking libpq.
bool BarePipeline(PGconn* conn, const std::string& insert,
                  const std::vector<const char*>& values) {
  if (!Ok(PQexec(conn, "BEGIN"))) return false;
  if (PQenterPipelineMode(conn) == 0) return false;
  PQsendPrepare(conn, "", insert.c_str(), 5, nullptr);
  for (size_t i = 0; i < values.size(); i += 5) {
    PQsendQueryPrepared(conn, "", 5, values.data() + i, nullptr, nullptr, 0);
  }
  PQpipelineSync(conn);
  bool good = true;
  for (;;) {
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) continue;
    const ExecStatusType s = PQresultStatus(res);
    PQclear(res);
    if (s == PGRES_PIPELINE_SYNC) break;
    if (s != PGRES_COMMAND_OK) good = false;
  }
  if (PQexitPipelineMode(conn) == 0) return false;
  return Ok(PQexec(conn, "COMMIT")) && good;
}

void BM_PostgresRatio(benchmark::State& state) {
  constexpr int kRounds = 15;
  constexpr auto kSpan = std::chrono::milliseconds(500);
  const std::string body = Branch();
  const std::vector<std::string> params = Params(body);
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  const std::string insert = kinds::postgresql::InsertStatement("bench");
  for (auto _ : state) {
    testing::PostgresServer server;
    if (!server.ready()) {
      state.SkipWithError(server.Why().c_str());
      return;
    }
    PGconn* bare = PQconnectdb(server.Conninfo().c_str());
    if (PQstatus(bare) != CONNECTION_OK ||
        !Ok(PQexec(bare, kinds::postgresql::CreateStatement("bench").c_str()))) {
      PQfinish(bare);
      state.SkipWithError("cannot connect");
      return;
    }
    model::Destination d;
    d.id = "bench";
    d.name = "bench";
    d.type = "postgresql";
    d.url = server.Url();
    d.config = base::json::Parse(R"({"table":"bench"})").value();
    auto sender = Sender::New(nullptr, d);
    if (!sender.ok()) {
      PQfinish(bare);
      state.SkipWithError("no sender");
      return;
    }
    std::vector<double> ours, reference, ratio;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
      auto run_ours = [&] {
        return testing::RateOf(1, kSpan, [&](int) {
          return sender.value()->Send(base::Context(), "logging", body)
              .error.ok();
        });
      };
      auto run_bare = [&] {
        return testing::RateOf(
            1, kSpan, [&](int) { return BarePipeline(bare, insert, values); });
      };
      // Each side goes first in every other round: the first after the
      // table is emptied meets a fresh file and the server's clean-up.
      decltype(run_ours()) a, b;
      if (round % 2 == 0) {
        a = run_ours();
        b = run_bare();
      } else {
        b = run_bare();
        a = run_ours();
      }
      failed = !a || !b || !Ok(PQexec(bare, "TRUNCATE bench"));
      if (failed) break;
      ours.push_back(*a * kPoints);
      reference.push_back(*b * kPoints);
      ratio.push_back(*a / *b);
    }
    sender.value()->Close();
    PQfinish(bare);
    if (failed) {
      state.SkipWithError("delivery failed");
      return;
    }
    state.counters["rows_per_s"] = testing::Median(ours);
    state.counters["bare_rows_per_s"] = testing::Median(reference);
    state.counters["ratio"] = testing::Median(ratio);
  }
}
BENCHMARK(BM_PostgresRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane::destination
