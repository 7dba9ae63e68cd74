// The PostgreSQL client: how the connection parameters are put together,
// and statements and pipelines against a throw-away server.

#include "src/postgres/client.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/testing/brokers.h"
#include "src/testing/postgres.h"

namespace quorvane::postgres {
namespace {

// A missing keyword reads as "<unset>", so a case can ask for absence in the same table as for
// values.
std::string Value(const Params& p, std::string_view key) {
  const std::string* v = p.Find(key);
  return v != nullptr ? *v : "<unset>";
}

TEST(ConnectParamsTest, CredentialsAndTlsReplaceTheStrings) {
  const TlsFiles files{.ca = "/ca.pem", .cert = "/c.pem", .key = "/k.pem"};
  const TlsFiles named{.ca = "/ca.pem", .server_name = "db.example"};
  struct Case {
    const char* label;
    Options options;
    std::vector<std::pair<const char*, const char*>> want;
  } cases[] = {
      {"the string alone",
       {.conninfo = "postgresql://u:p@h:5433/d?sslmode=disable"},
       {{"user", "u"},
        {"password", "p"},
        {"host", "h"},
        {"port", "5433"},
        {"dbname", "d"},
        {"sslmode", "disable"},
        {"passfile", "<unset>"}}},
      {"a user replaces both, without a password none is looked up",
       {.conninfo = "host=h user=u password=p", .username = "alice"},
       {{"user", "alice"}, {"password", "<unset>"}, {"passfile", "/dev/null/pgpass"}}},
      {"a user with a password that a quote cannot extend",
       {.conninfo = "host=h user=u password=p",
        .username = "alice",
        .password = "x' sslmode='disable"},
       {{"user", "alice"},
        {"password", "x' sslmode='disable"},
        {"sslmode", "<unset>"}}},
      {"tls wins over the string's mode and files",
       {.conninfo = "host=h sslmode=disable sslrootcert=/other sslkey=/o",
        .tls = files},
       {{"sslmode", "verify-full"},
        {"sslrootcert", "/ca.pem"},
        {"sslcert", "/c.pem"},
        {"sslkey", "/k.pem"},
        {"host", "h"},
        {"hostaddr", "<unset>"}}},
      {"a server name is checked in host, the address dialled",
       {.conninfo = "host=127.0.0.1 port=7", .tls = named},
       {{"host", "db.example"}, {"hostaddr", "127.0.0.1"}, {"port", "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Params> p = ConnectParams(c.options);
    ASSERT_TRUE(p.ok()) << p.error().message();
    for (const auto& [key, want] : c.want) {
      EXPECT_EQ(Value(p.value(), key), want) << key;
    }
  }

  // Set but empty: TLS is asked for without a CA file, and sslrootcert must still be given. Only
  // its presence is checked, not its value.
  const TlsFiles system{};
  base::Result<Params> roots =
      ConnectParams({.conninfo = "host=h", .tls = system});
  ASSERT_TRUE(roots.ok());
  EXPECT_NE(Value(roots.value(), "sslrootcert"), "<unset>");

  EXPECT_FALSE(ConnectParams({.conninfo = "host=h nonsense=1"}).ok());
  EXPECT_FALSE(ConnectParams({.conninfo = "host='h"}).ok());
  // One server name cannot stand for two hosts.
  EXPECT_FALSE(
      ConnectParams({.conninfo = "host=a,b", .tls = named}).ok());
}

// A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can take
// the server as ready.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PostgresServer::present()) {
      GTEST_SKIP() << "PostgreSQL 15 is not installed";
    }
    ASSERT_TRUE(server().ready()) << server().Why();
  }
  static testing::PostgresServer& server() {
    return testing::PostgresServer::Shared();
  }
  // Returns null after a failed connect with the test still running, so callers assert on the
  // pointer first.
  std::unique_ptr<Conn> Connect() {
    auto c = Conn::Connect(base::Context(), {.conninfo = server().Conninfo()});
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }
};

TEST_F(ClientTest, PipelineInsertsEveryRowOrReportsTheFirstRefusal) {
  std::unique_ptr<Conn> c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec(base::Context(),
                      "CREATE TABLE pipe (n BIGINT CHECK (n <> 7), s TEXT)")
                  .ok());
  // All twenty strings are in place before a pointer into them is taken; a later push_back could
  // move them and leave the pointers dangling.
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(std::to_string(i));
  std::vector<const char*> values;
  // Row i starts at values[2 * i]: row 3 has a NULL text, and row 7, at values[14], breaks the
  // CHECK with rows 8 and 9 queued behind it.
  for (int i = 0; i < 10; ++i) {
    values.push_back(texts[i].c_str());
    values.push_back(i == 3 ? nullptr : "x");
  }
  const char* kInsert = "INSERT INTO pipe (n, s) VALUES ($1, $2)";
  ASSERT_TRUE(c->Exec(base::Context(), "BEGIN").ok());
  base::Error err =
      c->Pipeline(base::Context(), kInsert, {.width = 2, .values = values});
  EXPECT_FALSE(err.ok());
  // The name PostgreSQL gives the check on column n of table pipe: the error has to be row 7's
  // own, not that of a row skipped after it.
  EXPECT_NE(err.message().find("pipe_n_check"), std::string::npos)
      << err.message();
  EXPECT_TRUE(c->InTransaction());
  ASSERT_TRUE(c->Exec(base::Context(), "ROLLBACK").ok());

  // Rows 10 to 19 avoid the 7 and use the same connection, so a refused pipeline must leave it
  // usable.
  values.clear();
  for (int i = 10; i < 20; ++i) {
    values.push_back(texts[i].c_str());
    values.push_back(i == 13 ? nullptr : "x");
  }
  ASSERT_TRUE(c->Exec(base::Context(), "BEGIN").ok());
  ASSERT_TRUE(
      c->Pipeline(base::Context(), kInsert, {.width = 2, .values = values})
          .ok());
  ASSERT_TRUE(c->Exec(base::Context(), "COMMIT").ok());
  EXPECT_FALSE(c->InTransaction());
  // Exec hands back no rows, so the count is checked on the server, where RAISE turns a wrong one
  // into an error. Ten rows with one NULL (row 13) means nothing of the first batch survived.
  ASSERT_TRUE(c->Exec(base::Context(),
                      "DO $$ BEGIN IF (SELECT count(*) FROM pipe) <> 10 OR "
                      "(SELECT count(*) FROM pipe WHERE s IS NULL) <> 1 "
                      "THEN RAISE 'wrong rows'; END IF; END $$")
                  .ok());
  EXPECT_FALSE(c->Exec(base::Context(), "SELECT * FROM nowhere").ok());
  EXPECT_TRUE(c->Exec(base::Context(), "DROP TABLE pipe").ok());
}

TEST_F(ClientTest, ThePasswordOfTheOptionsIsTheOneSent) {
  std::unique_ptr<Conn> admin = Connect();
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(admin
                  ->Exec(base::Context(),
                         "DROP ROLE IF EXISTS carol; "
                         "CREATE ROLE carol LOGIN PASSWORD 'secret'")
                  .ok());
  // The string holds carol's real password on purpose: if it were still used when only the
  // username is replaced, the second connect would succeed.
  const std::string with_password =
      "host=127.0.0.1 port=" + std::to_string(server().port()) +
      " dbname=postgres user=someone password=secret";
  EXPECT_TRUE(Conn::Connect(base::Context(),
                            {.conninfo = with_password,
                             .username = "carol",
                             .password = "secret"})
                  .ok());
  // The string's password is not carol's to use.
  auto without = Conn::Connect(base::Context(), {.conninfo = with_password,
                                                 .username = "carol"});
  ASSERT_FALSE(without.ok());
  // Not a rejected password but none to send, which tells that the string's was dropped.
  EXPECT_NE(without.error().message().find("no password"), std::string::npos)
      << without.error().message();
}

// Needs no PostgreSQL. The connect_timeout of 60 s lies far past the context's 300 ms, and
// ctx.Done() tells the deadline from an early refusal.
TEST(ClientDeadlineTest, ASilentServerEndsTheConnectAtTheDeadline) {
  testing::SilentListener silent;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto c = Conn::Connect(
      ctx, {.conninfo = "host=127.0.0.1 connect_timeout=60 port=" +
                        std::to_string(silent.port())});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace quorvane::postgres
