// The database statistics pollers: a throw-away PostgreSQL with its three
// databases, the MongoDB wire-protocol fake, an unreachable MongoDB, and
// the flattening of a status document.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/mongo/document.h"
#include "src/mongo/testutil/fake_server.h"
#include "src/point/decode.h"
#include "src/point/kvs.h"
#include "src/postgres/client.h"
#include "src/source/kinds/mongodb_metrics.h"
#include "src/source/kinds/postgresql_metrics.h"
#include "src/source/poll.h"
#include "src/source/sample.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/postgres.h"
#include "src/testing/process.h"

namespace quorvane::source {
namespace {

using Clock = std::chrono::steady_clock;
using kinds::FlattenBSON;

std::vector<point::Point> Decode(const model::Batch& b) {
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  std::vector<point::Point> out;
  EXPECT_TRUE(dec->Decode(*b.data, &out).ok());
  return out;
}

// An adapter whose batches are kept with the time they came; `enough`
// batches end the run's context.
struct PollRun {
  base::Mutex mu;
  std::vector<std::pair<Clock::time_point, model::Batch>> got QV_GUARDED_BY(mu);
  std::pair<base::Context, base::CancelFunc> ctx =
      base::WithCancel(base::Context());
  Adapter adapter;

  PollRun(std::string_view kind, const std::string& config, size_t enough) {
    adapter.flow = TestFlow(kind, config);
    adapter.emit = [this, enough](const base::Context&, model::Batch b) {
      base::MutexLock l(&mu);
      got.emplace_back(Clock::now(), std::move(b));
      if (got.size() >= enough) ctx.second();
      return base::Error();
    };
  }
  std::vector<std::pair<Clock::time_point, model::Batch>> Batches() {
    base::MutexLock l(&mu);
    return got;
  }
};

TEST(FlattenBsonTest, KeepsOnlyNumbersAtAnyDepth) {
  using Dict = point::Dict;
  struct Case {
    const char* label;
    void (*build)(mongo::Document&);
    std::string prefix;
    Dict want;
  };
  const std::vector<Case> cases = {
      {"numbers of a nested document, no string",
       [](mongo::Document& d) {
         d.Key("connections");
         d.BeginDocument();
         d.Key("current");
         d.Int32(5);
         d.Key("available");
         d.Int32(100);
         d.EndDocument();
         d.Key("version");
         d.String("x");
       },
       "",
       Dict{{"connections_current", int64_t{5}},
            {"connections_available", int64_t{100}}}},
      {"an array of numbers, null, booleans and binary give nothing",
       [](mongo::Document& d) {
         d.Key("list");
         d.BeginArray();
         d.Int32(1);
         d.Double(2.5);
         d.EndArray();
         d.Key("none");
         d.Null();
         d.Key("flag");
         d.Bool(true);
         d.Key("raw");
         d.Binary("ab");
         d.Key("uptime");
         d.Double(12.5);
       },
       "", Dict{{"uptime", 12.5}}},
      {"widths and a prefix, three levels deep",
       [](mongo::Document& d) {
         d.Key("a");
         d.BeginDocument();
         d.Key("b");
         d.BeginDocument();
         d.Key("big");
         d.Int64(int64_t{1} << 40);
         d.Key("neg");
         d.Int32(-3);
         d.EndDocument();
         d.EndDocument();
       },
       "p", Dict{{"p_a_b_big", int64_t{1} << 40}, {"p_a_b_neg", int64_t{-3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mongo::Document doc;
    c.build(doc);
    Dict got;
    FlattenBSON(c.prefix, doc, &got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(FlattenBsonTest, DeepNestingStopsAtTheLimit) {
  for (const int depth : {99, 150}) {
    mongo::Document doc;
    for (int i = 0; i < depth; ++i) {
      doc.Key("d");
      doc.BeginDocument();
    }
    doc.Key("n");
    doc.Int32(1);
    for (int i = 0; i < depth; ++i) doc.EndDocument();
    point::Dict got;
    FlattenBSON("", doc, &got);
    EXPECT_EQ(got.size(), depth < 100 ? 1u : 0u) << depth;
  }
}

TEST(FlattenBsonTest, OnlyWholeDocumentsAreRead) {
  mongo::Document doc;
  doc.Key("n");
  doc.Int32(7);
  const std::string json = doc.Json();
  EXPECT_FALSE(mongo::Document::FromBytes("").has_value());
  EXPECT_FALSE(mongo::Document::FromBytes(std::string(5, '\0')).has_value());
  const std::string whole("\x0c\0\0\0\x10n\0\x07\0\0\0\0", 12);
  EXPECT_FALSE(mongo::Document::FromBytes(whole.substr(0, 11)).has_value());
  EXPECT_FALSE(mongo::Document::FromBytes(whole + "x").has_value());
  std::optional<mongo::Document> read = mongo::Document::FromBytes(whole);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Json(), json);
}

class PostgresPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PostgresServer::present()) {
      GTEST_SKIP() << "PostgreSQL 15 is not installed";
    }
    // A fresh cluster of its own: exactly postgres, template0, template1.
    server_ = std::make_unique<testing::PostgresServer>();
    ASSERT_TRUE(server_->ready()) << server_->Why();
  }
  std::unique_ptr<testing::PostgresServer> server_;
};

TEST_F(PostgresPollTest, ThreeDatabasesGiveOneBatchOfThreePoints) {
  Recorder r;
  Adapter a =
      r.Make("postgresql_metrics", R"({"url":")" + server_->Url() + R"("})");
  base::Result<std::unique_ptr<postgres::Conn>> conn = postgres::Conn::Connect(
      base::Context(), {.conninfo = server_->Conninfo()});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(kinds::PostgresqlPoll(a, base::Context(), **conn).ok());
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0].category, "metric");
  EXPECT_EQ(r.batches[0].format, "protobuf");
  const std::vector<point::Point> points = Decode(r.batches[0]);
  ASSERT_EQ(points.size(), 3u);
  std::set<std::string> names;
  for (const point::Point& p : points) {
    EXPECT_EQ(p.Name(), "postgresql");
    names.insert(std::string(p.GetTag("database")));
    const point::KVs fields = p.Fields();
    EXPECT_EQ(fields.size(), 14u);
    for (const point::Field& f : fields) {
      EXPECT_EQ(f.val.index(), 1u) << f.key << " is not an integer";
    }
    EXPECT_TRUE(point::Has(fields, "xact_commit"));
    EXPECT_TRUE(point::Has(fields, "deadlocks"));
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"postgres", "template0", "template1"}));
}

TEST_F(PostgresPollTest, PollerRunsAtOnceThenEverySecondAndSamples) {
  // An interval of 0 means 1 s.
  PollRun run("postgresql_metrics",
              R"({"url":")" + server_->Url() + R"(","interval_seconds":0})", 2);
  const Clock::time_point start = Clock::now();
  const base::Error err = kinds::PollPostgresql(run.adapter, run.ctx.first);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  const auto got = run.Batches();
  ASSERT_EQ(got.size(), 2u);
  // The second poll waits for the tick a second after the first began.
  EXPECT_GE(got[1].first - start, std::chrono::milliseconds(900));
  EXPECT_LT(got[0].first - start, std::chrono::seconds(30));

  Platform platform;
  platform.readers.poll_db = &PollDB;
  base::Result<model::Batch> sample = SnapshotSample(
      base::Context(), "postgresql_metrics",
      Config(R"({"url":")" + server_->Url() + R"("})"), platform);
  ASSERT_TRUE(sample.ok()) << sample.error().message();
}

TEST(PostgresPollErrorTest, DriverErrorComesBackWithoutTheConnectionString) {
  PollRun run("postgresql_metrics",
              R"({"url":"postgresql://alice:s3cret-pw@127.0.0.1:)" +
                  std::to_string(testing::FreePort()) + R"(/db"})",
              1);
  const base::Error err = kinds::PollPostgresql(run.adapter, run.ctx.first);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("127.0.0.1"), std::string::npos)
      << err.message();
  EXPECT_EQ(err.message().find("s3cret-pw"), std::string::npos);
  EXPECT_TRUE(run.Batches().empty());
}

TEST(MongoPollTest, ServerStatusGivesOnePointOfItsNumbers) {
  mongo::testutil::FakeServer fake;
  PollRun run("mongodb_metrics", R"({"url":")" + fake.Uri() + R"("})", 1);
  const base::Error err = kinds::PollMongodb(run.adapter, run.ctx.first);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  const auto got = run.Batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.category, "metric");
  const std::vector<point::Point> points = Decode(got[0].second);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Name(), "mongodb");
  EXPECT_TRUE(points[0].Tags().empty());
  std::map<std::string, std::string> fields;
  for (const point::Field& f : points[0].Fields()) {
    fields[f.key] = f.val.index() == 1 ? "i" : f.val.index() == 3 ? "f" : "?";
  }
  EXPECT_EQ(fields,
            (std::map<std::string, std::string>{{"connections_available", "i"},
                                                {"connections_current", "i"},
                                                {"ok", "f"},
                                                {"opcounters_insert", "i"},
                                                {"opcounters_query", "i"},
                                                {"uptime", "f"},
                                                {"uptimeMillis", "i"}}));
  const auto status = fake.Commands("serverStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].database, "admin");
}

TEST(MongoPollTest, UnreachableServerFailsAfterServerSelection) {
  PollRun run("mongodb_metrics",
              R"({"url":"mongodb://127.0.0.1:)" +
                  std::to_string(testing::FreePort()) + R"("})",
              1);
  const Clock::time_point start = Clock::now();
  const base::Error err = kinds::PollMongodb(run.adapter, run.ctx.first);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(run.Batches().empty());
  // The driver keeps looking for about 10 s (it gives up when its next
  // scan, half a second away, would pass the limit) rather than once.
  EXPECT_GE(took, std::chrono::seconds(8)) << err.message();
  EXPECT_LT(took, std::chrono::seconds(120));
}

TEST(MongoPollTest, RefusedConnectionStringFailsAtOnce) {
  PollRun run("mongodb_metrics", R"({"url":"mongodb://"})", 1);
  EXPECT_FALSE(kinds::PollMongodb(run.adapter, run.ctx.first).ok());
}

}  // namespace
}  // namespace quorvane::source
