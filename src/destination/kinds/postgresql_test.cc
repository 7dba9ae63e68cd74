// The PostgreSQL kind against a throw-away server on loopback.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/kinds/postgresql.h"
#include "src/destination/sender.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/postgres/client.h"
#include "src/testing/brokers.h"
#include "src/testing/poll.h"
#include "src/testing/postgres.h"

namespace quorvane::destination {
namespace {

using testing::PostgresServer;

// Text the sender reports when the cause carries no detail of its own. A broken CHECK, a wrong TLS
// server name and an untrusted CA give this same string below, so a test matching it learns that
// delivery failed, not why.
constexpr char kGeneric[] = "PostgreSQL 投递失败，请检查目标连接、凭证与协议配置";

TEST(PostgresStatementsTest, TableNamesAreQuotedPartByPart) {
  // The dot separates two identifiers and each gets its own quotes. Quoting the setting as a whole
  // would name one table with a dot in its name instead of events in schema public.
  EXPECT_EQ(kinds::postgresql::InsertStatement("public.events"),
            R"(INSERT INTO "public"."events" (measurement,tags,fields,)"
            R"(timestamp,category) VALUES($1,$2::jsonb,$3::jsonb,$4,$5))");
  // PostgreSQL folds unquoted names to lower case, so the quotes keep "Events" apart from a table
  // named events. The column order and types here have to fit the five parameters of the insert
  // statement.
  EXPECT_EQ(kinds::postgresql::CreateStatement("Events"),
            R"(CREATE TABLE IF NOT EXISTS "Events" (measurement TEXT NOT )"
            R"(NULL,tags JSONB NOT NULL,fields JSONB NOT NULL,timestamp )"
            R"(BIGINT NOT NULL,category TEXT NOT NULL))");
}

// Calls the kind's Send directly instead of going through a Sender, so the raw message and the
// connection slot can be inspected. The settings cover a hyphen, an empty name, a missing key, an
// empty part between two dots and a number. The `{}` case fails although the kind's row lists
// quorvane for table, so Send itself does not fill that value in.
TEST(PostgresTableTest, AnInvalidTableFailsForGoodBeforeAnyConnection) {
  testing::SilentListener silent;  // a connection attempt would hang
  for (const char* config :
       {R"({"table":"public.my-events"})", R"({"table":""})", "{}",
        R"({"table":"a..b"})", R"({"table":7})"}) {
    SCOPED_TRACE(config);
    model::Destination d;
    d.type = "postgresql";
    d.url = "postgresql://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    d.config = base::json::Parse(config).value();
    // Handed to Send as the place for a connection; finding it still null afterwards shows that
    // none was left there.
    std::unique_ptr<Connection> slot;
    const SendResult r = kinds::postgresql::Send(
        {base::Context(), d, *transport::DefaultHttpClient(), "metric", "",
         {}, &slot});
    EXPECT_EQ(r.error.message(), "PostgreSQL 表名无效");
    // Fatal on purpose, since the next line dereferences the result.
    ASSERT_NE(AsError(r.error), nullptr);
    EXPECT_TRUE(AsError(r.error)->permanent);
    EXPECT_EQ(slot, nullptr);
  }
}

// Makes point i distinguishable in every column the tests query: the tag host is "h" plus i, the
// field n is i, and the time is i nanoseconds after a fixed base. Pt(39) thus has n = 39, the
// value one table's CHECK rejects.
point::PBPoint Pt(int i) {
  point::PBPoint pb;
  pb.name = "cpu";
  pb.fields = {point::NewKV("host", std::string("h") + std::to_string(i),
                            {point::WithKVTagSet(true)}),
               point::NewKV("n", int64_t{i})};
  pb.time = 1700000000000000000 + i;
  return pb;
}

// Serialises the points into the protobuf bytes that Sender::Send takes as its body. An empty
// vector is valid input and stands for a branch without points.
std::string Body(std::vector<point::PBPoint> pts) {
  point::PBPoints pbs;
  pbs.arr = std::move(pts);
  return std::move(pbs.Marshal()).value();
}

// Keeps an administrator's connection beside the sender under test. As a separate session it sees
// just what the sender has committed, which is what makes the row counts evidence of a commit or a
// rollback. The server is shared between the tests, so each one drops the tables it counts rows in
// before it starts.
class PostgresKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostgresServer::present()) {
      GTEST_SKIP() << "PostgreSQL 15 is not installed";
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use admin_
    // without a null check.
    ASSERT_TRUE(server().ready()) << server().Why();
    auto c = postgres::Conn::Connect(base::Context(),
                                     {.conninfo = server().Conninfo()});
    ASSERT_TRUE(c.ok()) << c.error().message();
    admin_ = std::move(c).value();
  }
  static PostgresServer& server() { return PostgresServer::Shared(); }

  void Sql(const std::string& sql) {
    // The assertion below returns from this helper alone. The calling test is marked failed but
    // goes on with its next statement.
    base::Error err = admin_->Exec(base::Context(), sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }
  // True when the server finds `condition` true.
  bool Holds(const std::string& condition) {
    // Exec is used here for its error alone, so the answer is carried by success or failure: a DO
    // block raises when the condition is false. A query that cannot run, such as one on a missing
    // table, gives false as well. The condition is spliced between $$ marks and so must not
    // contain $$ itself.
    return admin_
        ->Exec(base::Context(), "DO $$ BEGIN IF NOT (" + condition +
                                    ") THEN RAISE 'does not hold'; END IF; "
                                    "END $$")
        .ok();
  }

  std::shared_ptr<Sender> NewSender(const std::string& table,
                                    const std::string& extra = "",
                                    const std::string& url = "") {
    // `extra` is raw JSON text that starts with a comma, because it is spliced in after the table:
    // "Events" with `,"create_table":true` becomes {"table":"Events","create_table":true}. A
    // failure is recorded here and null returned, hence the null assertion after the calls.
    model::Destination d;
    d.id = "pg";
    d.name = "pg";
    d.type = "postgresql";
    d.url = url.empty() ? server().Url() : url;
    d.config = base::json::Parse(R"({"table":")" + table + R"(")" + extra + "}")
                   .value();
    auto s = Sender::New(nullptr, d);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  std::unique_ptr<postgres::Conn> admin_;
};

TEST_F(PostgresKindTest, RowsHoldThePointsWithTagsAndFieldsAsJsonb) {
  Sql("DROP TABLE IF EXISTS \"Events\"");
  auto sender = NewSender("Events", R"(,"create_table":true)");
  ASSERT_NE(sender, nullptr);
  point::PBPoint odd = Pt(0);
  // Raw bytes have no JSON type and are expected back as base64. The four bytes 01 FF 68 69 encode
  // as "Af9o" for the first three and "aQ==" for the last.
  odd.fields.push_back(point::NewKV("raw", point::Bytes{"\x01\xffhi"}));
  odd.fields.push_back(point::NewKV("ok", true));
  odd.fields.push_back(point::NewKV("msg", std::string("<a & b>")));
  const SendResult r =
      sender->Send(base::Context(), "logging", Body({odd, Pt(1)}));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The sender reports success as 204 for a database too, though no HTTP reply is involved.
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(Holds("(SELECT count(*) FROM \"Events\") = 2"));
  // jsonb does not keep insertion order: it sorts keys by length, then by bytes. The fields went
  // in as n, raw, ok, msg and come out as n, ok, msg, raw. The tag host appears in the tags column
  // and not among the fields.
  EXPECT_TRUE(Holds(
      R"((SELECT tags::text || '|' || fields::text || '|' || timestamp ||
           '|' || category || '|' || measurement FROM "Events"
           WHERE timestamp = 1700000000000000000) =
         '{"host": "h0"}|{"n": 0, "ok": true, "msg": "<a & b>", )"
      R"("raw": "Af9oaQ=="}|1700000000000000000|logging|cpu')"));
  // The table exists now; a second sender creates it again without harm.
  auto again = NewSender("Events", R"(,"create_table":true)");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Send(base::Context(), "logging", Body({Pt(2)})).error.ok());
  // Three rows, not one, show that the second creation left the two earlier rows in place.
  EXPECT_TRUE(Holds("(SELECT count(*) FROM \"Events\") = 3"));
}

TEST_F(PostgresKindTest, ABranchIsOneTransaction) {
  // The table goes before the role: PostgreSQL refuses to drop a role that still holds grants on a
  // table, which audit would after an earlier run.
  Sql("DROP TABLE IF EXISTS public.events");
  Sql("CREATE TABLE public.events (measurement TEXT NOT NULL, tags JSONB NOT "
      "NULL, fields JSONB NOT NULL, timestamp BIGINT NOT NULL, category TEXT "
      "NOT NULL, CHECK ((fields->>'n')::int <> 39))");
  // A role's log_statement applies to sessions opened later, so it is set before the sender
  // connects. The role also gives the sender's log lines a user name that sets them apart from the
  // administrator's.
  Sql("DROP ROLE IF EXISTS audit; CREATE ROLE audit LOGIN PASSWORD 'pw'; "
      "GRANT ALL ON public.events TO audit; "
      "ALTER ROLE audit SET log_statement = 'all'");
  // The setting's string names another user and password; the record's
  // address is empty, so the setting is the one used.
  // The address names another user; the settings' user is the one used.
  auto sender =
      NewSender("public.events", R"(,"username":"audit","password":"pw")",
                server().Url("nobody"));
  ASSERT_NE(sender, nullptr);

  // Points 0 to 38 satisfy the CHECK and point 39 breaks it. A count of 0 afterwards means the
  // valid points did not survive on their own.
  std::vector<point::PBPoint> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(Pt(i));
  SendResult r = sender->Send(base::Context(), "metric", Body(seventy));
  EXPECT_EQ(r.error.message(), kGeneric);
  EXPECT_EQ(AsError(r.error), nullptr);  // retried
  EXPECT_TRUE(Holds("(SELECT count(*) FROM public.events) = 0"));

  // The same connection goes on: an empty branch is an empty transaction.
  r = sender->Send(base::Context(), "metric", Body({}));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // Removes the point with n = 39, leaving 69 that all pass the CHECK.
  seventy.erase(seventy.begin() + 39);
  r = sender->Send(base::Context(), "metric", Body(seventy));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(Holds("(SELECT count(*) FROM public.events) = 69"));

  // The role's statements, as the server logged them: the failed branch
  // rolled back, the empty one committed.
  std::vector<std::string> statements;
  // Log output can lag behind the reply to the client, so the file is polled. Three sends with an
  // opening and a closing statement each make six entries.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // Each round reads the log from its start, so results of the previous round would be
        // counted twice.
        statements.clear();
        const std::string log = server().Log();
        size_t at = 0;
        // Matches the user name at the start of a line. `at` is then set to the newline ending
        // that line, so the next search can use the same newline to find an audit line directly
        // below. On a last line without a newline `end` is npos: substr takes the rest, and the
        // following find returns npos and ends the loop.
        while ((at = log.find("\naudit ", at)) != std::string::npos) {
          const size_t end = log.find('\n', at + 1);
          const std::string line = log.substr(at + 1, end - at - 1);
          at = end;
          for (const char* s : {"BEGIN", "COMMIT", "ROLLBACK"}) {
            if (line.ends_with(std::string("statement: ") + s)) {
              statements.push_back(s);
            }
          }
        }
        return statements.size() >= 6;
      },
      std::chrono::seconds(30)))
      << server().Log();
  // Comparing the full list also catches an additional transaction or one closed in the wrong way,
  // which the count of six above would let through.
  EXPECT_EQ(statements, (std::vector<std::string>{"BEGIN", "ROLLBACK", "BEGIN",
                                                  "COMMIT", "BEGIN", "COMMIT"}));
}

TEST_F(PostgresKindTest, AFloatWithoutJsonFormFailsForGoodBeforeTheServer) {
  // Infinities arrive as the integer bounds already (the point decoder's
  // check); a NaN stays one.
  {
    // The test neither creates this table nor asks for its creation. A row that did reach the
    // server would therefore fail with the generic, retried error rather than the permanent one
    // expected below.
    auto sender = NewSender("nowhere");
    ASSERT_NE(sender, nullptr);
    point::PBPoint pt = Pt(0);
    pt.fields.push_back(
        point::NewKV("x", std::numeric_limits<double>::quiet_NaN()));
    const SendResult r = sender->Send(base::Context(), "metric", Body({pt}));
    EXPECT_EQ(r.error.message(), kinds::postgresql::kUnfitFloat);
    ASSERT_NE(AsError(r.error), nullptr);
    EXPECT_TRUE(AsError(r.error)->permanent);
  }
}

TEST_F(PostgresKindTest, TlsIsEncryptedWhateverTheStringSays) {
  Sql("DROP TABLE IF EXISTS tls_rows");
  // The string asks for no TLS while the settings ask for it, so an encrypted session proves that
  // the settings win. The leading & relies on Url() already having a query part. The application
  // name is how the next query finds this session.
  const std::string url =
      server().Url() + "&sslmode=disable&application_name=tls-check";
  auto sender = NewSender(
      "tls_rows",
      R"(,"create_table":true,"tls":true,"tls_ca":")" +
          server().pki().ca_file() + R"(")",
      url);
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(sender->Send(base::Context(), "metric", Body({Pt(1)})).error.ok());
  // pg_stat_activity lists live sessions, so the sender has to be still open when this runs.
  EXPECT_TRUE(Holds(
      "EXISTS (SELECT 1 FROM pg_stat_ssl s JOIN pg_stat_activity a USING "
      "(pid) WHERE a.application_name = 'tls-check' AND s.ssl)"));

  // A server name other than the dialled address is what gets checked.
  auto named = NewSender(
      "tls_rows",
      R"(,"tls":true,"tls_server_name":"localhost","tls_ca":")" +
          server().pki().ca_file() + R"(")",
      url);
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(named->Send(base::Context(), "metric", Body({Pt(2)})).error.ok());
  auto wrong_name = NewSender(
      "tls_rows",
      R"(,"tls":true,"tls_server_name":"db.example","tls_ca":")" +
          server().pki().ca_file() + R"(")",
      url);
  ASSERT_NE(wrong_name, nullptr);
  // The CA is the right one here, so the name db.example is the one thing that differs from the
  // successful sender above.
  EXPECT_EQ(
      wrong_name->Send(base::Context(), "metric", Body({Pt(3)})).error.message(),
      kGeneric);

  // A second, unrelated PKI: its CA did not sign the server's certificate, so verification has to
  // fail even though the address is right.
  testing::TestPki foreign;
  auto refused = NewSender(
      "tls_rows", R"(,"tls":true,"tls_ca":")" + foreign.ca_file() + R"(")",
      url);
  ASSERT_NE(refused, nullptr);
  const SendResult r = refused->Send(base::Context(), "metric", Body({Pt(4)}));
  EXPECT_EQ(r.error.message(), kGeneric);
  // Rows 1 and 2 came from the accepted senders; neither refused one added a row.
  EXPECT_TRUE(Holds("(SELECT count(*) FROM tls_rows) = 2"));
}

TEST_F(PostgresKindTest, TheRecordsUrlWinsOverTheSetting) {
  Sql("DROP TABLE IF EXISTS url_rows");
  // The url inside the settings points to port 1, while the record's own url is the running
  // server. Had the setting been used, the send would not have reached the server that is asked
  // for the row.
  auto sender = NewSender(
      "url_rows", R"(,"create_table":true,"url":"postgresql://127.0.0.1:1/x")");
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(sender->Send(base::Context(), "metric", Body({Pt(1)})).error.ok());
  EXPECT_TRUE(Holds("(SELECT count(*) FROM url_rows) = 1"));
}

}  // namespace
}  // namespace quorvane::destination
