// The MongoDB kind against the loopback wire-protocol fake.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/kinds/mongodb.h"
#include "src/destination/sender.h"
#include "src/mongo/testutil/fake_server.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"

namespace quorvane::destination {
namespace {

using mongo::testutil::FakeServer;

// Refused documents and refused log-ins both give this text, so the tests look at AsError or the
// commands the server saw to tell what happened.
constexpr char kGeneric[] = "MongoDB 投递失败，请检查目标连接、凭证与协议配置";

// Marshals the points into the serialised form that Sender::Send takes as its body; the result is
// unwrapped unchecked.
std::string Body(std::vector<point::PBPoint> pts) {
  point::PBPoints pbs;
  pbs.arr = std::move(pts);
  return std::move(pbs.Marshal()).value();
}

// The tag flag sends host to the document's tags, while n lands among its fields. i is both the
// value of n and the offset in nanoseconds, so points with different i can be told apart.
point::PBPoint Pt(int i) {
  point::PBPoint pb;
  pb.name = "cpu";
  pb.fields = {point::NewKV("host", std::string("h"),
                            {point::WithKVTagSet(true)}),
               point::NewKV("n", int64_t{i})};
  pb.time = 1700000000000000000 + i;
  return pb;
}

// Splices extra in just before the closing brace, so it must start with a comma or be empty. A
// refused destination is recorded as a test failure and gives null.
std::shared_ptr<Sender> NewSender(const std::string& url,
                                  const std::string& extra = "") {
  model::Destination d;
  d.id = "m";
  d.name = "m";
  d.type = "mongodb";
  d.url = url;
  d.config = base::json::Parse(R"({"database":"db","collection":"events")" +
                               extra + "}")
                 .value();
  auto s = Sender::New(nullptr, d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(MongodbKindTest, OneOrderedInsertOfOneDocumentPerPoint) {
  FakeServer fake;
  auto sender = NewSender(fake.Uri());
  ASSERT_NE(sender, nullptr);
  point::PBPoint first = Pt(0);
  // Added as raw, ok, ratio after n, yet expected below as n, ok, ratio, raw: the fields come out
  // sorted by key. The two bytes 01 ff are "Af8=" in base64.
  first.fields.push_back(point::NewKV("raw", point::Bytes{"\x01\xff"}));
  first.fields.push_back(point::NewKV("ok", true));
  first.fields.push_back(point::NewKV("ratio", 0.25));
  const SendResult r =
      sender->Send(base::Context(), "logging", Body({first, Pt(1)}));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.status, 204);

  const std::vector<FakeServer::Command> inserts = fake.Commands("insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].database, "db");
  EXPECT_NE(inserts[0].body.find(R"("insert" : "events")"), std::string::npos);
  EXPECT_NE(inserts[0].body.find(R"("ordered" : true)"), std::string::npos);
  ASSERT_EQ(inserts[0].documents.size(), 2u);
  const std::string& doc = inserts[0].documents[0];
  // Members of a document keep the order in which they were written.
  EXPECT_NE(doc.find(R"("measurement" : "cpu", )"
                     R"("tags" : { "host" : "h" }, )"
                     R"("fields" : { "n" : { "$numberLong" : "0" }, )"
                     R"("ok" : true, "ratio" : { "$numberDouble" : "0.25" }, )"
                     R"("raw" : { "$binary" : { "base64" : "Af8=", )"
                     R"("subType" : "00" } } }, )"
                     R"("timestamp" : { "$numberLong" : )"
                     R"("1700000000000000000" }, "category" : "logging")"),
            std::string::npos)
      << doc;

  // The connection is kept: one ping for both branches.
  ASSERT_TRUE(sender->Send(base::Context(), "logging", Body({Pt(2)})).error.ok());
  EXPECT_EQ(fake.Commands("ping").size(), 1u);
  // Two documents from the first send and one from the second.
  EXPECT_EQ(fake.Stored().size(), 3u);
}

TEST(MongodbKindTest, AnEmptyBranchConnectsButSendsNothing) {
  FakeServer fake;
  auto sender = NewSender(fake.Uri());
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(sender->Send(base::Context(), "metric", Body({})).error.ok());
  // The ping shows that the connection was made, although there was nothing to insert.
  EXPECT_EQ(fake.Commands("ping").size(), 1u);
  EXPECT_TRUE(fake.Commands("insert").empty());
}

TEST(MongodbKindTest, AnUnsignedBeyondInt64FailsForGoodBeforeTheServer) {
  FakeServer fake;
  auto sender = NewSender(fake.Uri());
  ASSERT_NE(sender, nullptr);
  // The first value past the signed range, 2^63, and the largest unsigned one: both ends of what
  // must be refused.
  for (uint64_t v : {uint64_t{1} << 63, ~uint64_t{0}}) {
    point::PBPoint pt = Pt(0);
    pt.fields.push_back(point::NewKV("big", v));
    const SendResult r = sender->Send(base::Context(), "metric", Body({pt}));
    EXPECT_EQ(r.error.message(), kinds::mongodb::kUnfitUnsigned);
    ASSERT_NE(AsError(r.error), nullptr);
    EXPECT_TRUE(AsError(r.error)->permanent);
  }
  // 2^62 is below the limit, so the same field goes through on the same sender after the two
  // failures.
  point::PBPoint fits = Pt(0);
  fits.fields.push_back(point::NewKV("big", uint64_t{1} << 62));
  EXPECT_TRUE(sender->Send(base::Context(), "metric", Body({fits})).error.ok());
  // Of three sends only the last one reached the server, so the other two were stopped while their
  // documents were being built.
  EXPECT_EQ(fake.Commands("insert").size(), 1u);
}

TEST(MongodbKindTest, ARefusedDocumentKeepsThoseBeforeItAndIsRetried) {
  FakeServer fake;
  // The position counts from 0, so Pt(2) is refused. The insert is ordered: Pt(0) and Pt(1) are
  // already stored and Pt(3) is not tried, which leaves two.
  fake.FailInsertAt(2);
  auto sender = NewSender(fake.Uri());
  ASSERT_NE(sender, nullptr);
  const SendResult r =
      sender->Send(base::Context(), "metric", Body({Pt(0), Pt(1), Pt(2), Pt(3)}));
  EXPECT_EQ(r.error.message(), kGeneric);
  EXPECT_EQ(AsError(r.error), nullptr);
  EXPECT_EQ(fake.Stored().size(), 2u);
}

// The connection string names both a mechanism and an authentication source; a username in the
// configuration must displace the two of them, not just the user name.
TEST(MongodbKindTest, AUserReplacesTheStringsWholeCredential) {
  FakeServer fake;  // refuses every log-in
  auto sender = NewSender("mongodb://127.0.0.1:" + std::to_string(fake.port()) +
                              "/?authSource=$external&authMechanism=PLAIN",
                          R"(,"username":"alice","password":"secret")");
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->Send(base::Context(), "metric", Body({Pt(0)})).error.message(),
            kGeneric);
  // Joins every command the server received, so the search covers the whole log-in exchange,
  // whichever command carried the mechanism.
  std::string seen;
  for (const FakeServer::Command& c : fake.Commands()) seen += c.body + "\n";
  EXPECT_NE(seen.find("SCRAM-SHA"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("PLAIN"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("$external"), std::string::npos) << seen;
  // The log-in was refused, so the send must end before any insert.
  EXPECT_TRUE(fake.Commands("insert").empty());
}

}  // namespace
}  // namespace quorvane::destination
