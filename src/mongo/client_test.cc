// The MongoDB client against the loopback fake, and what it makes of
// connection strings and documents.

#include "src/mongo/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/mongo/testutil/fake_server.h"
#include "src/testing/brokers.h"
#include "src/testing/process.h"

namespace quorvane::mongo {
namespace {

// The cases cover an escaped "@" in the password, option names in other letter case, ";" as
// separator, a query directly after the host, and a query that vanishes because its only option is
// removed.
TEST(WithoutCredentialTest, TakesOutTheUserAndTheAuthOptions) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"mongodb://h", "mongodb://h"},
      {"mongodb://u:p%40x@h1:1,h2:2/db?authSource=admin&w=1&authMechanism="
       "SCRAM-SHA-1",
       "mongodb://h1:1,h2:2/db?w=1"},
      {"mongodb://u@h?AUTHMECHANISMPROPERTIES=A:B;appname=x",
       "mongodb://h?appname=x"},
      {"mongodb://u:p@h/?authSource=a", "mongodb://h/"},
      {"mongodb+srv://a:b@c.example/d", "mongodb+srv://c.example/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutCredential(c.in), c.want) << c.in;
  }
}

// Builds a document inside an array inside a document, then compares the canonical JSON, which
// spells out number types and so tells Int32 from Int64.
TEST(DocumentTest, NestsDocumentsAndArrays) {
  Document d;
  d.Key("s");
  d.String("x");
  d.Key("list");
  d.BeginArray();
  // Array elements get no Key call; their positions serve as keys.
  d.Int32(1);
  d.BeginDocument();
  d.Key("b");
  // The explicit length keeps the leading null byte; the two bytes 00 01 read "AAE=" in base64.
  d.Binary(std::string("\0\1", 2));
  d.EndDocument();
  d.Null();
  d.EndArray();
  d.Key("i");
  d.Int64(5);
  d.Key("f");
  d.Double(0.5);
  d.Key("t");
  d.Bool(true);
  EXPECT_EQ(d.Json(),
            R"({ "s" : "x", "list" : [ { "$numberInt" : "1" }, { "b" : )"
            R"({ "$binary" : { "base64" : "AAE=", "subType" : "00" } } }, )"
            R"(null ], "i" : { "$numberLong" : "5" }, "f" : { "$numberDouble")"
            R"( : "0.5" }, "t" : true })");
}

// Makes `n` documents {"n": 0}, {"n": 1} and so on. They are moved into the vector because
// Document has a move constructor and no copy constructor.
std::vector<Document> Docs(int n) {
  std::vector<Document> docs;
  for (int i = 0; i < n; ++i) {
    Document d;
    d.Key("n");
    d.Int32(i);
    docs.push_back(std::move(d));
  }
  return docs;
}

// Follows one client from connecting to a failed batch, so the later counts build on what the
// earlier insert stored.
TEST(ClientTest, PingsThenInsertsInOneOrderedCommand) {
  testutil::FakeServer fake;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto client = Client::Connect(ctx, {.uri = fake.Uri()});
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Connect itself sends the ping, before any other command is asked for.
  EXPECT_EQ(fake.Commands("ping").size(), 1u);

  ASSERT_TRUE(client.value()->InsertMany("db", "coll", Docs(3)).ok());
  std::vector<testutil::FakeServer::Command> inserts = fake.Commands("insert");
  // Three documents must travel in one command, not in three.
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].database, "db");
  EXPECT_NE(inserts[0].body.find(R"("insert" : "coll")"), std::string::npos)
      << inserts[0].body;
  EXPECT_NE(inserts[0].body.find(R"("ordered" : true)"), std::string::npos)
      << inserts[0].body;
  EXPECT_EQ(inserts[0].documents.size(), 3u);

  // An ordered batch stops at the first failing document, so of the second batch only the one
  // before it is stored: 3 + 1 = 4.
  fake.FailInsertAt(1);
  base::Error err = client.value()->InsertMany("db", "coll", Docs(3));
  EXPECT_NE(err.message().find("E11000"), std::string::npos) << err.message();
  EXPECT_EQ(fake.Stored().size(), 4u);  // three, then the one before
}

// Goes through three ways to fail: a port that refuses, a scheme the driver does not accept, and a
// peer that never answers.
TEST(ClientTest, ARefusedConnectionOrBadStringFails) {
  const int closed = testing::FreePort();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context(), std::chrono::seconds(5));
  EXPECT_FALSE(Client::Connect(ctx, {.uri = "mongodb://127.0.0.1:" +
                                              std::to_string(closed)})
                   .ok());
  // This fails while the string is parsed, before any connection is tried.
  EXPECT_FALSE(Client::Connect(ctx, {.uri = "http://nowhere"}).ok());
  testing::SilentListener silent;
  auto [short_ctx, short_cancel] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Client::Connect(short_ctx, {.uri = "mongodb://127.0.0.1:" +
                                                  std::to_string(silent.port())})
                   .ok());
  // The deadline bounds each of the driver's waits and not their sum, so the limit is much looser
  // than 500 ms. What it rules out is a wait that ignores the context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quorvane::mongo
